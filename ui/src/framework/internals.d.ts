// What the desktop's initialisation script defines in every document before the page's own
// scripts run.
interface MorvaneEventMessage<T = unknown> {
  event: string;
  payload: T;
}

interface MorvaneInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: MorvaneEventMessage) => void): Promise<() => Promise<void>>;
  metadata: {
    currentWindow: { label: string };
    currentWebview: { label: string; windowLabel: string };
  };
}

interface Window {
  __MORVANE_INTERNALS__?: MorvaneInternals;
}
