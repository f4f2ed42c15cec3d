// The page's texts in Swedish and English. The language follows the user's `language` setting.

export type UiLanguage = 'sv' | 'en';

const sv = {
  'morvane.reloadButton': 'Ladda om',
  'morvane.loading': 'Laddar Morvane…',
  'overlay.learn': 'Klicka i fältet för {heading}',
  'style.formal': 'Formell',
  'style.formalDesc': 'Mer skiljetecken, perfekt grammatik.',
  'style.conversational': 'Konverserande',
  'style.conversationalDesc': 'Naturlig ton, lättläst.',
  'style.casual': 'Ledig',
  'style.casualDesc': 'Avslappnad ton, färre skiljetecken.',
  'cat.ehr': 'Journalsystem',
  'cat.word_processor': 'Ordbehandlare',
  'cat.email': 'E-post',
  'cat.chat': 'Chatt',
  'cat.browser': 'Webbläsare',
  'cat.other': 'Övrigt',
  'overlay.idle': 'Redo',
  'overlay.listening': 'Lyssnar…',
  'overlay.transcribing': 'Transkriberar…',
  'overlay.injected': 'Klar',
  'overlay.error': 'Fel',
  'overlay.retryHint': 'Håll ned tangenten för att försöka igen',
  'error.not_logged_in': 'Diktering är inte inloggad. Logga in i Morvane så kopplas den automatiskt.',
  'error.microphone_unavailable':
    'Mikrofonen går inte att använda. Kontrollera mikrofonen och Windows sekretessinställningar.',
  'error.session_timeout': 'Dikteringen tog för lång tid och avbröts.',
  'error.reconnecting': 'Tappade anslutningen, ansluter igen…',
  'error.injection_failed': 'Texten kunde inte skrivas in. Klicka i fältet och försök igen.',
  'error.auth_failed': 'Inloggningen har gått ut. Ladda om Morvane.',
  'error.quota_exceeded': 'Kvoten är slut för den här perioden.',
  'error.provider_unavailable': 'Taligenkänningen är inte tillgänglig just nu.',
  'error.protocol_error': 'Ett tekniskt fel uppstod.',
  'error.internal': 'Ett internt fel uppstod.',
  'error.unknown': 'Något gick fel. Försök igen.',
} as const;

export type TextKey = keyof typeof sv;

const en: Record<TextKey, string> = {
  'morvane.reloadButton': 'Reload',
  'morvane.loading': 'Loading Morvane…',
  'overlay.learn': 'Click the field for {heading}',
  'style.formal': 'Formal',
  'style.formalDesc': 'More punctuation, perfect grammar.',
  'style.conversational': 'Conversational',
  'style.conversationalDesc': 'Natural tone, easy to read.',
  'style.casual': 'Casual',
  'style.casualDesc': 'Relaxed tone, less punctuation.',
  'cat.ehr': 'EHR',
  'cat.word_processor': 'Word processor',
  'cat.email': 'Email',
  'cat.chat': 'Chat',
  'cat.browser': 'Browser',
  'cat.other': 'Other',
  'overlay.idle': 'Ready',
  'overlay.listening': 'Listening…',
  'overlay.transcribing': 'Transcribing…',
  'overlay.injected': 'Done',
  'overlay.error': 'Error',
  'overlay.retryHint': 'Hold the key to try again',
  'error.not_logged_in': 'Dictation is not signed in. Sign in to Morvane and it connects by itself.',
  'error.microphone_unavailable': 'The microphone cannot be used. Check the microphone and Windows privacy settings.',
  'error.session_timeout': 'The dictation took too long and was cancelled.',
  'error.reconnecting': 'Connection lost, reconnecting…',
  'error.injection_failed': 'The text could not be typed. Click in the field and try again.',
  'error.auth_failed': 'Your session has expired. Reload Morvane.',
  'error.quota_exceeded': 'The quota for this period is used up.',
  'error.provider_unavailable': 'Speech recognition is currently unavailable.',
  'error.protocol_error': 'A technical error occurred.',
  'error.internal': 'An internal error occurred.',
  'error.unknown': 'Something went wrong. Try again.',
};

export const texts: Record<UiLanguage, Partial<Record<TextKey, string>>> = { sv, en };

export function uiLanguage(language: unknown): UiLanguage {
  return language === 'en' ? 'en' : 'sv';
}

function lookup(language: UiLanguage, key: string): string | undefined {
  const table = texts[language] as Record<string, string>;
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

export function translate(
  key: TextKey,
  values: Record<string, unknown> = {},
  language: UiLanguage = 'sv',
): string {
  let text = lookup(language, key) ?? lookup('sv', key) ?? key;
  for (const [name, value] of Object.entries(values)) {
    // A function as the replacement keeps "$&" and the like in the value literal.
    text = text.replace(`{${name}}`, () => String(value));
  }
  return text;
}

export function errorText(language: UiLanguage, code: string): string {
  const own = lookup(language, code);
  if (own !== undefined) return own;
  const prefixed = lookup(language, `error.${code.toLowerCase()}`);
  if (prefixed !== undefined) return prefixed;
  console.warn('untranslated error', code);
  return lookup(language, 'error.unknown') ?? sv['error.unknown'];
}
