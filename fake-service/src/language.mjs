// The language the service speaks to a request. The account API answers in the request's
// Accept-Language (the page sends its interface language there); the workspace API, whose
// requests carry no language, answers in the account's language, which the page keeps in
// the account record. Only French and English exist; anything else is English.

/** 'fr' when the first language the request accepts is French, else 'en'. */
export function requestLanguage(headers) {
  const first = String(headers?.['accept-language'] ?? '')
    .split(',')[0]
    .trim()
    .toLowerCase();
  return first === 'fr' || first.startsWith('fr-') ? 'fr' : 'en';
}

/** The account's language, 'fr' or 'en'. */
export const accountLanguage = (user) => (user?.language === 'fr' ? 'fr' : 'en');

/** Picks the text of a { en, fr } pair (or returns a plain text as it is). */
export const speak = (texts, language) => (typeof texts === 'string' ? texts : (texts[language] ?? texts.en));
