import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppStore } from './store';
import { deferred, FakeBridge, settle } from './testing/fakeBridge';

afterEach(() => vi.restoreAllMocks());

const settings = { language: 'sv', liveText: false, hotkey: 'right_ctrl', mode: 'push' };
const signedIn = { loggedIn: true, email: 'a@b.se', org: 'Vårdcentralen', plan: 'pro' };
const mics = [{ id: 'm1', name: 'Headset', default: true }];

function desktop() {
  return new FakeBridge()
    .answer('get_settings', settings)
    .answer('get_auth_status', signedIn)
    .answer('list_microphones', mics);
}

describe('init', () => {
  it('subscribes in order, loads settings and status together, then the microphones', async () => {
    const bridge = desktop();
    const store = new AppStore(bridge);
    expect(store.getState()).toEqual({
      settings: null,
      authStatus: { loggedIn: false },
      dictation: { state: 'idle' },
      partial: '',
      microphones: [],
      saveError: false,
    });
    await store.init();
    expect(bridge.subscriptions).toEqual(['dictation://state', 'dictation://transcript', 'auth://status']);
    expect(bridge.commands()).toEqual(['get_settings', 'get_auth_status', 'list_microphones']);
    expect(store.getState()).toMatchObject({ settings, authStatus: signedIn, microphones: mics });
  });

  it('runs once per page, also while the first call still waits', async () => {
    const bridge = desktop();
    const answer = deferred<unknown>();
    bridge.answers.get_settings = () => answer.promise;
    const store = new AppStore(bridge);
    const first = store.init();
    await store.init();
    expect(bridge.commands()).toEqual(['get_settings', 'get_auth_status']);
    answer.resolve(settings);
    await first;
    await store.init();
    expect(bridge.subscriptions).toHaveLength(3);
    expect(bridge.commands()).toEqual(['get_settings', 'get_auth_status', 'list_microphones']);
  });

  it('counts a failed status as signed out', async () => {
    const bridge = desktop().fail('get_auth_status');
    const store = new AppStore(bridge);
    bridge.emit('auth://status', signedIn);
    await store.init();
    expect(store.getState().authStatus).toEqual({ loggedIn: false });
    expect(store.getState().settings).toEqual(settings);
  });

  it('stops when the settings cannot be read: no settings, no microphone list, no retry', async () => {
    const bridge = desktop().fail('get_settings');
    const store = new AppStore(bridge);
    await store.init();
    await settle();
    expect(store.getState().settings).toBeNull();
    expect(store.getState().authStatus).toEqual({ loggedIn: false });
    expect(bridge.commands()).toEqual(['get_settings', 'get_auth_status']);
  });

  it('applies events at once, and the status answer overwrites an event that came in between', async () => {
    const bridge = desktop();
    const status = deferred<unknown>();
    bridge.answers.get_auth_status = () => status.promise;
    const store = new AppStore(bridge);
    const done = store.init();
    bridge.emit('dictation://state', { state: 'listening', level: 0.4 });
    bridge.emit('dictation://transcript', { partial: 'hej' });
    bridge.emit('auth://status', { loggedIn: true, email: 'event@b.se' });
    expect(store.getState().dictation).toEqual({ state: 'listening', level: 0.4 });
    expect(store.getState().partial).toBe('hej');
    expect(store.getState().authStatus.email).toBe('event@b.se');
    status.resolve(signedIn);
    await done;
    expect(store.getState().authStatus).toEqual(signedIn);
    bridge.emit('auth://status', { loggedIn: false });
    expect(store.getState().authStatus).toEqual({ loggedIn: false });
  });

  it('keeps the partial text between dictations until the next transcript replaces it', async () => {
    const bridge = desktop();
    const store = new AppStore(bridge);
    await store.init();
    bridge.emit('dictation://transcript', { partial: 'första' });
    bridge.emit('dictation://state', { state: 'idle' });
    bridge.emit('dictation://state', { state: 'listening', level: 0 });
    expect(store.getState().partial).toBe('första');
    bridge.emit('dictation://transcript', { partial: '' });
    expect(store.getState().partial).toBe('');
  });
});

describe('refreshing', () => {
  it('keeps the microphone list and the status when a refresh fails', async () => {
    const bridge = desktop();
    const store = new AppStore(bridge);
    await store.init();
    bridge.fail('list_microphones').fail('get_auth_status');
    await store.refreshMicrophones();
    await store.refreshAuth();
    expect(store.getState().microphones).toEqual(mics);
    expect(store.getState().authStatus).toEqual(signedIn);
    bridge.answer('get_auth_status', { loggedIn: false });
    await store.refreshAuth();
    expect(store.getState().authStatus).toEqual({ loggedIn: false });
  });
});

describe('updateSettings', () => {
  it('does nothing before the settings have loaded', async () => {
    const bridge = desktop();
    const store = new AppStore(bridge);
    await store.updateSettings({ language: 'en' });
    expect(bridge.calls).toEqual([]);
    expect(store.getState().settings).toBeNull();
  });

  it('lays the patch over the whole record at once, then keeps the stored copy', async () => {
    const bridge = desktop();
    const store = new AppStore(bridge);
    await store.init();
    const answer = deferred<unknown>();
    bridge.answers.set_settings = () => answer.promise;
    const saving = store.updateSettings({ language: 'en', ehr: { systems: {} } });
    const merged = { ...settings, language: 'en', ehr: { systems: {} } };
    expect(store.getState().settings).toEqual(merged);
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'set_settings', args: { settings: merged } });
    answer.resolve({ ...merged, micGain: 1 });
    await saving;
    expect(store.getState().settings).toEqual({ ...merged, micGain: 1 });
    expect(store.getState().saveError).toBe(false);
  });

  it('restores the record it replaced on failure and reports it', async () => {
    const bridge = desktop();
    const store = new AppStore(bridge);
    await store.init();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const pending = [first, second];
    bridge.answers.set_settings = () => pending.shift()!.promise;
    const a = store.updateSettings({ language: 'en' });
    const b = store.updateSettings({ liveText: true });
    expect(store.getState().settings).toEqual({ ...settings, language: 'en', liveText: true });
    second.reject(new Error('disk full'));
    await b;
    expect(store.getState().settings).toEqual({ ...settings, language: 'en' });
    expect(store.getState().saveError).toBe(true);
    expect(warn).toHaveBeenCalledWith('saving settings failed', expect.any(Error));
    first.reject(new Error('disk full'));
    await a;
    expect(store.getState().settings).toEqual(settings);
    expect(store.getState().saveError).toBe(true);
  });
});

describe('subscribers', () => {
  it('see every change and stop seeing them once unsubscribed', async () => {
    const bridge = desktop();
    const store = new AppStore(bridge);
    const seen: string[] = [];
    const stop = store.subscribe((s) => seen.push(s.dictation.state));
    await store.init();
    bridge.emit('dictation://state', { state: 'listening' });
    stop();
    bridge.emit('dictation://state', { state: 'transcribing' });
    expect(seen.at(-1)).toBe('listening');
    expect(store.getState().dictation.state).toBe('transcribing');
  });
});
