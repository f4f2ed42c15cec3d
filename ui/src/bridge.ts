// The page's road to the desktop. The framework's page modules load on first use, so a page
// that never listens never fetches the event module.

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Subscribes at once and answers the dispose operation straight away; the subscription itself
  // completes later.
  listenEvent<T = unknown>(event: string, callback: (payload: T) => void): () => void;
}

// One loading promise per module: callbacks on the same promise run in the order they were
// added, so calls and subscriptions reach the desktop in the order the page made them.
function once<T>(load: () => Promise<T>): () => Promise<T> {
  let loading: Promise<T> | null = null;
  return () => {
    if (!loading) {
      loading = load();
      loading.catch(() => {
        loading = null;
      });
    }
    return loading;
  };
}
const coreModule = once(() => import('./framework/core'));
const eventModule = once(() => import('./framework/event'));
const windowModule = once(() => import('./framework/window'));

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return coreModule().then((core) => core.invoke<T>(cmd, args));
}

export function listenEvent<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  let disposed = false;
  let unlisten: (() => Promise<void>) | null = null;
  const end = (fn: () => Promise<void>) => {
    fn().catch((err: unknown) => console.warn('ending the subscription failed', event, err));
  };
  eventModule()
    .then((mod) =>
      mod.listen<T>(event, (message) => {
        if (!disposed) callback(message.payload);
      }),
    )
    .then(
      (fn) => {
        if (disposed) end(fn);
        else unlisten = fn;
      },
      (err: unknown) => console.warn('listening failed', event, err),
    );
  return () => {
    if (disposed) return;
    disposed = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      end(fn);
    }
  };
}

export async function windowLabel(): Promise<string> {
  try {
    const win = await windowModule();
    return win.currentWindowLabel();
  } catch {
    return 'main';
  }
}

export const desktopBridge: Bridge = { invoke, listenEvent };
