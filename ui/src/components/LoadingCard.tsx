// The main window's local view, under the hosted web app: shown while the web app loads or when
// it cannot be reached.

import { useEffect } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { translate, uiLanguage } from '../i18n';
import logoUrl from '../logo.svg';
import { type AppStore, useAppState } from '../store';

function ReloadIcon() {
  return (
    <svg class="pillbtn-icon" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path
        d="M13.5 8a5.5 5.5 0 1 1-1.6-3.9M13.5 2v3.5H10"
        fill="none"
        stroke="currentColor"
        stroke-width="1.6"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}

export function LoadingCard({ store, bridge }: { store: AppStore; bridge: Bridge }) {
  const { settings } = useAppState(store);
  useEffect(() => {
    void store.init();
  }, [store]);

  const lang = uiLanguage(settings?.language);
  const reload = () => {
    bridge.invoke('shell_reload_morvane').catch(() => {
      // The web-app view reports its own failures; the button stays usable.
    });
  };

  return (
    <div class="app-shell">
      <div class="morvane-backdrop">
        <img class="logo" src={logoUrl} width={48} height={48} alt="" />
        <p class="hint">{translate('morvane.loading', {}, lang)}</p>
        <button type="button" class="pillbtn pillbtn-secondary" onClick={reload}>
          <ReloadIcon /> {translate('morvane.reloadButton', {}, lang)}
        </button>
      </div>
    </div>
  );
}
