// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AppStore } from '../store';
import { deferred, FakeBridge } from '../testing/fakeBridge';
import { LoadingCard } from './LoadingCard';

let root: HTMLElement;

async function flush() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

describe('LoadingCard', () => {
  it('starts in Swedish and switches to English once the settings say "en"', async () => {
    const settings = deferred<unknown>();
    const bridge = new FakeBridge().answer('get_auth_status', { loggedIn: false }).answer('list_microphones', []);
    bridge.answers.get_settings = () => settings.promise;
    const store = new AppStore(bridge);
    await act(async () => {
      render(<LoadingCard store={store} bridge={bridge} />, root);
      await flush();
    });
    expect(root.querySelector('.hint')!.textContent).toBe('Laddar Morvane…');
    expect(root.querySelector('button')!.textContent).toBe(' Ladda om');
    const logo = root.querySelector('img')!;
    expect(logo.getAttribute('alt')).toBe('');
    expect(logo.getAttribute('src')).toMatch(/^data:image\/svg\+xml|\.svg$/);
    await act(async () => {
      settings.resolve({ language: 'en' });
      await flush();
    });
    expect(root.querySelector('.hint')!.textContent).toBe('Loading Morvane…');
    expect(root.querySelector('button')!.textContent).toBe(' Reload');
    expect(bridge.subscriptions).toEqual(['dictation://state', 'dictation://transcript', 'auth://status']);
  });

  it('asks the desktop to reload the web app, and stays usable when that fails', async () => {
    const bridge = new FakeBridge().answer('get_settings', {}).answer('get_auth_status', { loggedIn: true });
    bridge.fail('shell_reload_morvane');
    const store = new AppStore(bridge);
    await act(async () => {
      render(<LoadingCard store={store} bridge={bridge} />, root);
      await flush();
    });
    const button = root.querySelector('button')!;
    await act(async () => {
      button.click();
      await flush();
      button.click();
      await flush();
    });
    expect(bridge.commands().filter((c) => c === 'shell_reload_morvane')).toHaveLength(2);
    expect(root.querySelector('button')!.disabled).toBe(false);
  });
});
