export function installFakeHost(win: Window, answer?: (cmd: string, args: any, options?: any) => unknown): void;
export function removeFakeHost(win: Window): void;
