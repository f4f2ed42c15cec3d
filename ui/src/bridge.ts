// The page's road to the desktop. The framework's page modules load on first use, so a page
// that never listens never fetches the event module.

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Subscribes at once and answers the dispose operation straight away; the subscription itself
  // completes later.
  listenEvent<T = unknown>(event: string, callback: (payload: T) => void): () => void;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const core = await import('./framework/core');
  return core.invoke<T>(cmd, args);
}

export function listenEvent<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  let disposed = false;
  let unlisten: (() => Promise<void>) | null = null;
  const end = (fn: () => Promise<void>) => {
    fn().catch((err: unknown) => console.warn('ending the subscription failed', event, err));
  };
  import('./framework/event')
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
    const win = await import('./framework/window');
    return win.currentWindowLabel();
  } catch {
    return 'main';
  }
}

export const desktopBridge: Bridge = { invoke, listenEvent };
