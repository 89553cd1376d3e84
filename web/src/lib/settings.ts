// Settings compiled into the front end (see build-settings.ts).
import type { BuildSettings } from '../../build-settings';

declare const __NUVRA_BUILD__: BuildSettings;

export const buildSettings: Readonly<BuildSettings> = Object.freeze({ ...__NUVRA_BUILD__ });
