// Settings compiled into the front end (see build-settings.ts).
declare const __NUVRA_BUILD__: {
	appVersion: string;
	apiOrigin: string;
	webDomain: string;
	downloadPageUrl: string;
	releaseBaseUrl: string;
	supportEmail: string;
};

export const buildSettings = Object.freeze({ ...__NUVRA_BUILD__ });
