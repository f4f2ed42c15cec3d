// The dictation pill of the overlay window, and the prompt of the guided field learning.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { errorText, translate, uiLanguage } from '../i18n';
import { type AppStore, useAppState } from '../store';
import { LevelMeter } from './LevelMeter';

export const fadeDelayMs = 3000;

interface LearnStatus {
  active?: unknown;
  headings?: unknown;
  index?: unknown;
}

const dotStates = new Set(['listening', 'transcribing', 'injected', 'command', 'error']);

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function OverlayPill({ store, bridge }: { store: AppStore; bridge: Bridge }) {
  const { dictation, partial, settings } = useAppState(store);
  const [learn, setLearn] = useState<LearnStatus | null>(null);
  const [faded, setFaded] = useState(false);
  const fadeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    void store.init();
    return bridge.listenEvent<LearnStatus>('ehr://learn', (payload) => setLearn(payload ?? null));
  }, [store, bridge]);

  const state = typeof dictation?.state === 'string' ? dictation.state : 'idle';

  // Runs on changes of the state only, so repeated "idle" payloads keep the running timer.
  useEffect(() => {
    if (state === 'idle') {
      if (fadeTimer.current === null) {
        fadeTimer.current = setTimeout(() => {
          fadeTimer.current = null;
          setFaded(true);
        }, fadeDelayMs);
      }
    } else {
      if (fadeTimer.current !== null) clearTimeout(fadeTimer.current);
      fadeTimer.current = null;
      setFaded(false);
    }
  }, [state]);
  useEffect(
    () => () => {
      if (fadeTimer.current !== null) clearTimeout(fadeTimer.current);
    },
    [],
  );

  const lang = uiLanguage(settings?.language);
  const t = (key: Parameters<typeof translate>[0], values?: Record<string, unknown>) => translate(key, values, lang);

  if (state === 'idle' && learn?.active === true) {
    const headings = Array.isArray(learn.headings) ? learn.headings : [];
    const index = typeof learn.index === 'number' && Number.isInteger(learn.index) ? learn.index : 0;
    const heading = index >= 0 && index < headings.length ? text(headings[index]) : '';
    return (
      <div class="overlay-root">
        <div class="pill pill-rpa">
          <span class="pill-dot dot-learn" />
          <span class="pill-label">{t('overlay.learn', { heading })}</span>
          <span class="pill-count">{`${index + 1}/${headings.length}`}</span>
        </div>
      </div>
    );
  }

  let label;
  switch (state) {
    case 'listening':
      label =
        settings?.liveText !== true && partial !== '' ? partial : t('overlay.listening');
      break;
    case 'transcribing':
      label = t('overlay.transcribing');
      break;
    case 'injected':
      label = t('overlay.injected');
      break;
    case 'command':
      label = <span class="pill-chip">{`„${text(dictation.command)}”`}</span>;
      break;
    case 'error': {
      const message = text(dictation.message);
      label = message !== '' ? errorText(lang, message) : t('overlay.error');
      break;
    }
    default:
      label = t('overlay.idle');
  }

  const classes = ['pill', `state-${state}`];
  if (faded) classes.push('pill-faded');
  return (
    <div class="overlay-root">
      <div class={classes.join(' ')}>
        <span class={dotStates.has(state) ? `pill-dot dot-${state}` : 'pill-dot'} />
        {state === 'listening' && <LevelMeter level={dictation.level ?? 0} />}
        <span class="pill-label">{label}</span>
        {state === 'error' && dictation.retryable === true && (
          <span class="pill-retry">{t('overlay.retryHint')}</span>
        )}
      </div>
    </div>
  );
}
