export function buildInputs(): string[];
export function buildInputsDigest(env?: Record<string, string | undefined>): string;
