// A desktop stand-in for the page's unit tests: answers commands from a table the test fills and
// delivers events the test emits.

import type { Bridge } from '../bridge';

type Answer = (args: Record<string, unknown>) => Promise<unknown>;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge implements Bridge {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly subscriptions: string[] = [];
  answers: Record<string, Answer> = {};
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  answer(cmd: string, value: unknown): this {
    this.answers[cmd] = () => Promise.resolve(value);
    return this;
  }

  fail(cmd: string, message = `${cmd} failed`): this {
    this.answers[cmd] = () => Promise.reject(new Error(message));
    return this;
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const answer = this.answers[cmd];
    return (answer ? answer(args) : Promise.reject(new Error(`command ${cmd} not found`))) as Promise<T>;
  }

  listenEvent<T>(event: string, callback: (payload: T) => void): () => void {
    this.subscriptions.push(event);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const cb = callback as (payload: unknown) => void;
    set.add(cb);
    return () => set.delete(cb);
  }

  emit(event: string, payload: unknown): void {
    for (const cb of [...(this.handlers.get(event) ?? [])]) cb(payload);
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

// Lets pending promise callbacks and already loaded dynamic imports run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
