/**
 * Guards against stale answers: an asynchronous load takes a number before it
 * awaits and drops its result (and its error) once the number is no longer current.
 */
export class RequestGeneration {
  private value = 0;

  next(): number {
    this.value += 1;
    return this.value;
  }

  isCurrent(generation: number): boolean {
    return generation === this.value;
  }

  invalidate(): void {
    this.value += 1;
  }
}
