// The surface of the remote trigger relay client that the shell relies on.

export class RemoteTriggerRelay {
  async start(): Promise<void> {}

  stop(): void {}
}
