import { windowOperations } from "../bridge";

export type WindowOperationName = "read" | "minimize" | "resize" | "close" | "observe";

/** Runs a window operation; a failure is logged and changes nothing else. */
export async function windowOperation<T>(
  operation: WindowOperationName,
  run: (ops: ReturnType<typeof windowOperations>) => Promise<T>,
): Promise<T | undefined> {
  try {
    return await run(windowOperations());
  } catch (error) {
    console.error(`Unable to ${operation} the application window.`, error);
    return undefined;
  }
}
