export * as m from './generated/messages.js';
export { baseLocale, currentLocale, isSupportedLocale, setLocaleSource, supportedLocales, type Locale, type MessagePart } from './runtime';
