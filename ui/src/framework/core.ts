// Commands: the desktop answers asynchronously or rejects with its error text.

function internals(): MorvaneInternals {
  const api = window.__MORVANE_INTERNALS__;
  if (!api) throw new Error('the desktop interface is not available in this page');
  return api;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return internals().invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}
