/**
 * Transport between the page and the desktop shell.
 *
 * The window shell injects, at document start and before any page script
 * runs, one object at `window.__morvane` with this shape:
 *
 *   invoke(cmd: string, args: object): Promise<any>
 *     Runs the named command with one JSON object of named arguments.
 *     Resolves with the command's JSON value; rejects with the command's
 *     error value (a text, or a structured error object) unchanged.
 *
 *   listen(event: string, handler: (payload: any) => void): Promise<() => void>
 *     Subscribes to a named event; the handler receives the event's JSON
 *     payload. Resolves with an operation that removes the subscription.
 *
 *   window: {                     // the page draws its own title bar
 *     minimize(): Promise<void>
 *     toggleMaximize(): Promise<void>
 *     isMaximized(): Promise<boolean>
 *     startDragging(): Promise<void>  // begin a move from the pointer press
 *     close(): Promise<void>          // ask to close; see below
 *     destroy(): Promise<void>        // close without asking again
 *   }
 *     A close request (the close button's `close()` or one from the desktop)
 *     is not carried out by the shell: it emits the event
 *     "window-close-requested" (payload null) and the page answers with
 *     `destroy()` once nothing unsaved stands in the way.
 *
 *   openUrl(url: string): Promise<void>
 *     Hands a URL the page has already checked to the system's default
 *     handler.
 *
 * Local files picked by the user are shown through `asset://localhost/`
 * followed by the percent-encoded absolute path.
 *
 * `window` and `openUrl` may be missing (the headless bridge used by the
 * browser tests has no window); callers treat that as a failed operation.
 */

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Unlisten = () => void;

export interface WindowOperations {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  startDragging(): Promise<void>;
  close(): Promise<void>;
  destroy(): Promise<void>;
}

export interface MorvaneBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> | Unlisten;
  window?: WindowOperations;
  openUrl?(url: string): Promise<void>;
}

declare global {
  interface Window {
    __morvane?: MorvaneBridge;
  }
}

export const BRIDGE_MISSING = "The desktop bridge is not available.";
export const WINDOW_CLOSE_REQUESTED = "window-close-requested";
export const ASSET_URL_PREFIX = "asset://localhost/";

function bridge(): MorvaneBridge {
  const found = typeof window === "undefined" ? undefined : window.__morvane;
  if (!found) throw new Error(BRIDGE_MISSING);
  return found;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return await bridge().listen(event, (payload) => handler(payload as T));
}

export function windowOperations(): WindowOperations {
  const ops = bridge().window;
  if (!ops) throw new Error(BRIDGE_MISSING);
  return ops;
}

export async function openUrl(url: string): Promise<void> {
  const b = bridge();
  if (!b.openUrl) throw new Error(BRIDGE_MISSING);
  await b.openUrl(url);
}
