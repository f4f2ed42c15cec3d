// The page's state and the operations that fill it. One store per page; both views read it.

import { useEffect, useState } from 'preact/hooks';
import { type Bridge, desktopBridge } from './bridge';

// The settings record as the desktop keeps it; the page reads `language` and `liveText` and
// hands everything else back untouched.
export type Settings = Record<string, unknown> & { language?: unknown; liveText?: unknown };

export interface AuthStatus {
  loggedIn: boolean;
  email?: string | null;
  org?: string | null;
  plan?: string | null;
}

// The last "dictation://state" payload, as it came.
export interface DictationState {
  state: string;
  level?: number;
  command?: string;
  message?: string;
  retryable?: boolean;
  [key: string]: unknown;
}

export interface Microphone {
  id: string;
  name: string;
  default: boolean;
}

export interface AppState {
  settings: Settings | null;
  authStatus: AuthStatus;
  dictation: DictationState;
  partial: string;
  microphones: Microphone[];
  saveError: boolean;
}

export function initialState(): AppState {
  return {
    settings: null,
    authStatus: { loggedIn: false },
    dictation: { state: 'idle' },
    partial: '',
    microphones: [],
    saveError: false,
  };
}

type Listener = (state: AppState) => void;

export class AppStore {
  private state = initialState();
  private readonly listeners = new Set<Listener>();
  private initStarted = false;

  constructor(private readonly bridge: Bridge = desktopBridge) {}

  getState(): AppState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<AppState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  async init(): Promise<void> {
    if (this.initStarted) return;
    this.initStarted = true;

    // These last for the life of the page.
    this.bridge.listenEvent<DictationState>('dictation://state', (payload) => this.set({ dictation: payload }));
    this.bridge.listenEvent<{ partial?: unknown }>('dictation://transcript', (payload) =>
      this.set({ partial: typeof payload?.partial === 'string' ? payload.partial : '' }),
    );
    this.bridge.listenEvent<AuthStatus>('auth://status', (payload) => this.set({ authStatus: payload }));

    const [settings, auth] = await Promise.allSettled([
      this.bridge.invoke<Settings>('get_settings'),
      this.bridge.invoke<AuthStatus>('get_auth_status'),
    ]);
    if (settings.status === 'rejected') return;
    this.set({
      settings: settings.value,
      authStatus: auth.status === 'fulfilled' ? auth.value : { loggedIn: false },
    });
    await this.refreshMicrophones();
  }

  async refreshMicrophones(): Promise<void> {
    try {
      const microphones = await this.bridge.invoke<Microphone[]>('list_microphones');
      this.set({ microphones });
    } catch {
      // The list stays as it was.
    }
  }

  async refreshAuth(): Promise<void> {
    try {
      const authStatus = await this.bridge.invoke<AuthStatus>('get_auth_status');
      this.set({ authStatus });
    } catch {
      // The status stays as it was.
    }
  }

  async updateSettings(patch: Partial<Settings>): Promise<void> {
    const previous = this.state.settings;
    if (!previous) return;
    const merged: Settings = { ...previous, ...patch };
    this.set({ settings: merged, saveError: false });
    try {
      const stored = await this.bridge.invoke<Settings>('set_settings', { settings: merged });
      this.set({ settings: stored });
    } catch (err) {
      console.warn('saving settings failed', err);
      this.set({ settings: previous, saveError: true });
    }
  }
}

export function useAppState(store: AppStore): AppState {
  const [state, setState] = useState(store.getState());
  useEffect(() => {
    setState(store.getState());
    return store.subscribe(setState);
  }, [store]);
  return state;
}
