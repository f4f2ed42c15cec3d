import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { invoke, listenEvent, windowLabel } from './bridge';
import { deferred, settle } from './testing/fakeBridge';

type Handler = (message: { event: string; payload: unknown }) => void;

function install(overrides: Partial<MorvaneInternals> = {}) {
  const handlers = new Map<string, Handler>();
  const unlisten = vi.fn(() => Promise.resolve());
  const api: MorvaneInternals = {
    invoke: vi.fn((cmd: string, args?: Record<string, unknown>) => Promise.resolve({ cmd, args })),
    listen: vi.fn((event: string, handler: Handler) => {
      handlers.set(event, handler);
      return Promise.resolve(unlisten);
    }),
    metadata: { currentWindow: { label: 'overlay' }, currentWebview: { label: 'overlay', windowLabel: 'overlay' } },
    ...overrides,
  };
  (globalThis as { window?: unknown }).window = { __MORVANE_INTERNALS__: api };
  return { api, handlers, unlisten };
}

// The page modules load on first use; loading them here keeps each test's timing to the bridge's own.
beforeAll(async () => {
  await Promise.all([import('./framework/core'), import('./framework/event'), import('./framework/window')]);
});

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  vi.restoreAllMocks();
});

describe('invoke', () => {
  it('hands the command and its named arguments to the desktop', async () => {
    const { api } = install();
    await expect(invoke('set_settings', { settings: { a: 1 } })).resolves.toEqual({
      cmd: 'set_settings',
      args: { settings: { a: 1 } },
    });
    await invoke('get_settings');
    expect(api.invoke).toHaveBeenLastCalledWith('get_settings', {});
  });

  it('rejects with the desktop error text, and without a desktop', async () => {
    install({ invoke: () => Promise.reject('Command x not allowed by ACL') });
    await expect(invoke('x')).rejects.toBe('Command x not allowed by ACL');
    delete (globalThis as { window?: unknown }).window;
    (globalThis as { window?: unknown }).window = {};
    await expect(invoke('x')).rejects.toThrow('not available');
  });
});

describe('listenEvent', () => {
  it('hands the callback the payload only', async () => {
    const { handlers } = install();
    const seen: unknown[] = [];
    listenEvent('auth://status', (p) => seen.push(p));
    await settle();
    handlers.get('auth://status')!({ event: 'auth://status', payload: { loggedIn: true } });
    expect(seen).toEqual([{ loggedIn: true }]);
  });

  it('reaches the desktop in the order the page subscribed', async () => {
    const { api } = install();
    const events = ['dictation://state', 'dictation://transcript', 'auth://status', 'ehr://learn'];
    for (const e of events) listenEvent(e, () => {});
    void invoke('get_settings');
    void invoke('get_auth_status');
    await settle();
    expect(vi.mocked(api.listen).mock.calls.map((c) => c[0])).toEqual(events);
    expect(vi.mocked(api.invoke).mock.calls.map((c) => c[0])).toEqual(['get_settings', 'get_auth_status']);
  });

  it('ends a subscription disposed before it completed as soon as it completes', async () => {
    const pending = deferred<() => Promise<void>>();
    const unlisten = vi.fn(() => Promise.resolve());
    let handler: Handler | undefined;
    install({
      listen: (_event: string, h: Handler) => {
        handler = h;
        return pending.promise;
      },
    });
    const seen: unknown[] = [];
    const dispose = listenEvent('ehr://learn', (p) => seen.push(p));
    await settle();
    dispose();
    expect(unlisten).not.toHaveBeenCalled();
    handler!({ event: 'ehr://learn', payload: 1 });
    pending.resolve(unlisten);
    await settle();
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([]);
    dispose();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('ends a completed subscription directly, once', async () => {
    const { unlisten } = install();
    const dispose = listenEvent('ehr://learn', () => {});
    await settle();
    dispose();
    dispose();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('warns when the desktop refuses the subscription', async () => {
    install({ listen: () => Promise.reject('event not allowed') });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const dispose = listenEvent('x://y', () => {});
    await settle();
    expect(warn).toHaveBeenCalledWith('listening failed', 'x://y', 'event not allowed');
    dispose();
  });
});

describe('windowLabel', () => {
  it('is the current window label, "main" when it cannot be read', async () => {
    install();
    expect(await windowLabel()).toBe('overlay');
    (globalThis as { window?: unknown }).window = { __MORVANE_INTERNALS__: { metadata: {} } };
    expect(await windowLabel()).toBe('main');
    (globalThis as { window?: unknown }).window = {};
    expect(await windowLabel()).toBe('main');
  });
});
