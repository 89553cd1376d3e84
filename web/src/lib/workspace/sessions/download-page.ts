// The desktop application's downloads page in the interface language (English or French,
// English otherwise), from the deployment's downloads page address.
import { buildSettings } from '$lib/settings';

export function downloadPageFor(locale: string, base: string = buildSettings.downloadPageUrl): string {
	const url = new URL(base);
	url.searchParams.set('lang', locale === 'fr' ? 'fr' : 'en');
	return url.toString();
}
