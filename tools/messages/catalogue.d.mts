export const PARAMETER_KEYS: Set<string>;
export const LANGUAGES: string[];
export function tokenize(text: string): { pieces: Array<{ kind: 'text' | 'param'; value: string }>; errors: string[] };
export function typographyErrors(lang: string, text: string, allow?: string[]): string[];
export function compile(sources: Array<{ name: string; entries: unknown }>): { ok: boolean; errors: string[]; messages: Map<string, any> };
export function emit(messages: Map<string, any>): { js: string; dts: string };
