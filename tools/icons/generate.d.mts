export const ICO_SIZES: number[];
export const LAUNCHER_SIZES: number[];
export function renderPng(size: number): Buffer;
export function renderRgba(size: number): Buffer;
export function buildIco(sizes?: number[]): Buffer;
export function buildIcns(): Buffer;
export function writeWebIcons(dir: string): void;
export function writeBundleIcons(dir: string): void;
