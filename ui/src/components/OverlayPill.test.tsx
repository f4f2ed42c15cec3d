// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppStore } from '../store';
import { FakeBridge } from '../testing/fakeBridge';
import { barScales } from './LevelMeter';
import { OverlayPill } from './OverlayPill';

let root: HTMLElement;
let bridge: FakeBridge;

async function flush() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

async function mount(settings: Record<string, unknown> | null = { language: 'sv', liveText: false }) {
  bridge = new FakeBridge().answer('get_auth_status', { loggedIn: true }).answer('list_microphones', []);
  if (settings) bridge.answer('get_settings', settings);
  else bridge.fail('get_settings');
  const store = new AppStore(bridge);
  await act(async () => {
    render(<OverlayPill store={store} bridge={bridge} />, root);
    await flush();
  });
  return store;
}

async function emit(event: string, payload: unknown) {
  await act(() => bridge.emit(event, payload));
}

async function advance(ms: number) {
  await act(() => {
    vi.advanceTimersByTime(ms);
  });
}

const pill = () => root.querySelector('.pill') as HTMLElement;
const label = () => root.querySelector('.pill-label')?.textContent;
const retry = () => root.querySelector('.pill-retry')?.textContent ?? null;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('dictation pill', () => {
  it.each([
    [{ state: 'idle' }, 'Redo', 'pill-dot'],
    [{ state: 'listening', level: 0.5 }, 'Lyssnar…', 'pill-dot dot-listening'],
    [{ state: 'transcribing' }, 'Transkriberar…', 'pill-dot dot-transcribing'],
    [{ state: 'injected' }, 'Klar', 'pill-dot dot-injected'],
    [{ state: 'command', command: 'ny rad' }, '„ny rad”', 'pill-dot dot-command'],
    [{ state: 'command' }, '„”', 'pill-dot dot-command'],
    [{ state: 'error' }, 'Fel', 'pill-dot dot-error'],
    [{ state: 'error', message: '' }, 'Fel', 'pill-dot dot-error'],
    [{ state: 'error', message: 'AUTH_FAILED' }, 'Inloggningen har gått ut. Ladda om Morvane.', 'pill-dot dot-error'],
    [{ state: 'paused' }, 'Redo', 'pill-dot'],
  ])('%j reads %s', async (payload, text, dot) => {
    await mount();
    await emit('dictation://state', payload);
    expect(label()).toBe(text);
    expect(pill().className).toContain(`state-${payload.state}`);
    expect(root.querySelector('.pill-dot')!.className).toBe(dot);
    expect(root.querySelector('.levelmeter') !== null).toBe(payload.state === 'listening');
    expect(root.querySelector('.pill-chip') !== null).toBe(payload.state === 'command');
  });

  it('speaks English once settings with language "en" have loaded, and Swedish without settings', async () => {
    await mount({ language: 'en' });
    await emit('dictation://state', { state: 'error', retryable: true });
    expect(label()).toBe('Error');
    expect(retry()).toBe('Hold the key to try again');
    render(null, root);
    await mount(null);
    await emit('dictation://state', { state: 'transcribing' });
    expect(label()).toBe('Transkriberar…');
  });

  it('shows the retry hint only for a retryable error', async () => {
    await mount();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await emit('dictation://state', { state: 'error', message: 'session_timeout', retryable: true });
    expect(label()).toBe('Dikteringen tog för lång tid och avbröts.');
    expect(retry()).toBe('Håll ned tangenten för att försöka igen');
    await emit('dictation://state', { state: 'error', message: 'not_logged_in', retryable: false });
    expect(retry()).toBeNull();
    await emit('dictation://state', { state: 'error', message: 'BRAND_NEW' });
    expect(label()).toBe('Något gick fel. Försök igen.');
    expect(retry()).toBeNull();
    expect(warn).toHaveBeenCalledWith('untranslated error', 'BRAND_NEW');
  });

  it('shows the partial text while listening unless it is typed live', async () => {
    await mount({ liveText: false });
    await emit('dictation://state', { state: 'listening', level: 0.2 });
    await emit('dictation://transcript', { partial: 'patienten har' });
    expect(label()).toBe('patienten har');
    await emit('dictation://transcript', { partial: '' });
    expect(label()).toBe('Lyssnar…');
    render(null, root);
    await mount({ liveText: true });
    await emit('dictation://state', { state: 'listening' });
    await emit('dictation://transcript', { partial: 'patienten har' });
    expect(label()).toBe('Lyssnar…');
  });

  it('shows text from the desktop literally, never as markup', async () => {
    await mount();
    const markup = '<img src=x onerror="window.hacked=1"><b>fet</b> &amp;';
    await emit('dictation://state', { state: 'listening' });
    await emit('dictation://transcript', { partial: markup });
    expect(label()).toBe(markup);
    expect(root.querySelector('img, b')).toBeNull();
    await emit('dictation://state', { state: 'command', command: '<i>x</i>' });
    expect(label()).toBe('„<i>x</i>”');
    expect(root.querySelector('i')).toBeNull();
  });

  it('feeds the level to the meter, absent level as silence', async () => {
    await mount();
    await emit('dictation://state', { state: 'listening', level: 1 });
    const bars = () => [...root.querySelectorAll<HTMLElement>('.levelmeter-bar')].map((b) => b.style.transform);
    expect(bars()).toEqual(['scaleY(0.631)', 'scaleY(0.836)', 'scaleY(1.000)', 'scaleY(0.836)', 'scaleY(0.631)']);
    expect(root.querySelector('.levelmeter')!.getAttribute('aria-hidden')).toBe('true');
    await emit('dictation://state', { state: 'listening' });
    expect(bars()).toEqual(Array(5).fill('scaleY(0.180)'));
  });
});

describe('level meter', () => {
  it.each([
    [0, ['0.180', '0.180', '0.180', '0.180', '0.180']],
    [1, ['0.631', '0.836', '1.000', '0.836', '0.631']],
    [0.5, ['0.405', '0.508', '0.590', '0.508', '0.405']],
    [7, ['0.631', '0.836', '1.000', '0.836', '0.631']],
    [-2, ['0.180', '0.180', '0.180', '0.180', '0.180']],
    [Number.NaN, ['0.180', '0.180', '0.180', '0.180', '0.180']],
    ['0.5', ['0.180', '0.180', '0.180', '0.180', '0.180']],
  ])('level %s', (level, scales) => {
    expect(barScales(level)).toEqual(scales);
  });
});

describe('fading', () => {
  it('fades after 3000 ms of idle, and a change at 2999 ms keeps it at full opacity', async () => {
    await mount();
    await advance(2999);
    expect(pill().classList.contains('pill-faded')).toBe(false);
    await advance(1);
    expect(pill().classList.contains('pill-faded')).toBe(true);

    await emit('dictation://state', { state: 'listening' });
    expect(pill().classList.contains('pill-faded')).toBe(false);
    await emit('dictation://state', { state: 'idle' });
    await advance(2999);
    await emit('dictation://state', { state: 'injected' });
    await advance(5000);
    expect(pill().classList.contains('pill-faded')).toBe(false);
  });

  it('does not restart the timer for further idle payloads', async () => {
    await mount();
    await advance(2000);
    await emit('dictation://state', { state: 'idle' });
    await advance(1000);
    expect(pill().classList.contains('pill-faded')).toBe(true);
  });
});

describe('learn pill', () => {
  const learn = { active: true, headings: ['Kontaktorsak', 'Anamnes', 'Status', 'Bedömning', 'Plan', 'Åtgärd', 'Diagnos'], index: 2 };

  it('shows the heading being learned and the count while the dictation is idle, never faded', async () => {
    await mount();
    await emit('ehr://learn', learn);
    expect(pill().className).toBe('pill pill-rpa');
    expect(label()).toBe('Klicka i fältet för Status');
    expect(root.querySelector('.pill-count')!.textContent).toBe('3/7');
    await advance(10000);
    expect(pill().className).toBe('pill pill-rpa');
  });

  it('gives way to the dictation pill while dictating and comes back at idle', async () => {
    await mount();
    await emit('ehr://learn', learn);
    await emit('dictation://state', { state: 'listening', level: 0.1 });
    expect(label()).toBe('Lyssnar…');
    await emit('dictation://state', { state: 'idle' });
    expect(label()).toBe('Klicka i fältet för Status');
    await emit('ehr://learn', { active: false, headings: [], index: 0 });
    expect(label()).toBe('Redo');
  });

  it('reads an index past the end as an empty heading, and shows headings as text', async () => {
    await mount({ language: 'en' });
    await emit('ehr://learn', { active: true, headings: ['<b>A</b>', 'B'], index: 5 });
    expect(label()).toBe('Click the field for ');
    expect(root.querySelector('.pill-count')!.textContent).toBe('6/2');
    await emit('ehr://learn', { active: true, headings: ['<b>A</b>', 'B'], index: 0 });
    expect(label()).toBe('Click the field for <b>A</b>');
    expect(root.querySelector('b')).toBeNull();
  });

  it('ends its subscription when the view goes away', async () => {
    await mount();
    expect(bridge.listeners('ehr://learn')).toBe(1);
    render(null, root);
    expect(bridge.listeners('ehr://learn')).toBe(0);
  });
});
