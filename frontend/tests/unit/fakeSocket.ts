/** A WebSocket stand-in that a test opens, drops and reads what was sent on. */
export class FakeSocket {
  static OPEN = 1;
  static last: FakeSocket | null = null;
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    FakeSocket.last = this;
    FakeSocket.all.push(this);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  /** The peer ends the connection. */
  drop() {
    this.close();
    this.onclose?.();
  }
  /** What was sent, parsed. */
  sentJson() {
    return this.sent.map((text) => JSON.parse(text));
  }
}
