import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorText, texts, translate, uiLanguage } from './i18n';

afterEach(() => vi.restoreAllMocks());

describe('text table', () => {
  it('has the same 32 keys in Swedish and English, none empty', () => {
    const sv = Object.keys(texts.sv);
    expect(sv).toHaveLength(32);
    expect(Object.keys(texts.en).sort()).toEqual([...sv].sort());
    for (const lang of ['sv', 'en'] as const) {
      for (const [key, text] of Object.entries(texts[lang])) expect(text, `${lang} ${key}`).not.toBe('');
    }
  });

  it('carries the texts the views show', () => {
    expect(texts.sv['overlay.listening']).toBe('Lyssnar…');
    expect(texts.sv['overlay.retryHint']).toBe('Håll ned tangenten för att försöka igen');
    expect(texts.sv['error.microphone_unavailable']).toBe(
      'Mikrofonen går inte att använda. Kontrollera mikrofonen och Windows sekretessinställningar.',
    );
    expect(texts.en['morvane.loading']).toBe('Loading Morvane…');
    expect(texts.en['error.auth_failed']).toBe('Your session has expired. Reload Morvane.');
  });
});

describe('uiLanguage', () => {
  it.each([
    ['en', 'en'],
    ['sv', 'sv'],
    ['EN', 'sv'],
    ['en-GB', 'sv'],
    ['', 'sv'],
    [undefined, 'sv'],
    [null, 'sv'],
    ['de', 'sv'],
  ])('%j -> %s', (setting, expected) => {
    expect(uiLanguage(setting)).toBe(expected);
  });
});

describe('translate', () => {
  it('fills the first occurrence of a placeholder, keeping replacement patterns literal', () => {
    expect(translate('overlay.learn', { heading: 'Anamnes' })).toBe('Klicka i fältet för Anamnes');
    expect(translate('overlay.learn', { heading: 'Status' }, 'en')).toBe('Click the field for Status');
    expect(translate('overlay.learn', { heading: "$& $' $1" })).toBe("Klicka i fältet för $& $' $1");
    expect(translate('overlay.learn', { heading: '{heading}' })).toBe('Klicka i fältet för {heading}');
  });

  it('leaves a placeholder without a value as it stands', () => {
    expect(translate('overlay.learn')).toBe('Klicka i fältet för {heading}');
  });

  it('falls back to the Swedish text when the language lacks the key', () => {
    const saved = texts.en['overlay.idle'];
    delete texts.en['overlay.idle'];
    try {
      expect(translate('overlay.idle', {}, 'en')).toBe('Redo');
    } finally {
      texts.en['overlay.idle'] = saved;
    }
  });
});

describe('errorText', () => {
  it.each([
    ['sv', 'AUTH_FAILED', 'Inloggningen har gått ut. Ladda om Morvane.'],
    ['sv', 'session_timeout', 'Dikteringen tog för lång tid och avbröts.'],
    ['sv', 'not_logged_in', 'Diktering är inte inloggad. Logga in i Morvane så kopplas den automatiskt.'],
    ['sv', 'QUOTA_EXCEEDED', 'Kvoten är slut för den här perioden.'],
    ['en', 'injection_failed', 'The text could not be typed. Click in the field and try again.'],
    ['sv', 'error.reconnecting', 'Tappade anslutningen, ansluter igen…'],
    ['en', 'overlay.injected', 'Done'],
  ] as const)('%s %s', (lang, code, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(errorText(lang, code)).toBe(expected);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each(['SOMETHING_NEW', 'constructor', '__proto__', 'toString'])(
    'an unknown code %s gets the unknown text and one warning',
    (code) => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      expect(errorText('sv', code)).toBe('Något gick fel. Försök igen.');
      expect(errorText('en', code)).toBe('Something went wrong. Try again.');
      expect(warn).toHaveBeenCalledTimes(2);
      expect(warn).toHaveBeenCalledWith('untranslated error', code);
    },
  );
});
