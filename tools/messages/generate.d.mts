export function generate(webDir?: string): { ok: boolean; errors: string[]; count: number };
export function readSources(dir: string): Array<{ name: string; entries: unknown; text: string }>;
export function topLevelDuplicates(text: string): string[];
