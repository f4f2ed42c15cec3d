// Events sent by the desktop to every web view.

export type EventMessage<T> = MorvaneEventMessage<T>;
export type UnlistenFn = () => Promise<void>;

export function listen<T = unknown>(event: string, handler: (message: EventMessage<T>) => void): Promise<UnlistenFn> {
  const api = window.__MORVANE_INTERNALS__;
  if (!api) return Promise.reject(new Error('the desktop interface is not available in this page'));
  return api.listen(event, handler as (message: MorvaneEventMessage) => void);
}
