// Shortens a text for titles and breadcrumbs: at most `limit` characters, then "…".
export function shortenText(text: string, limit: number): string {
	if (limit <= 0) return '…';
	const characters = Array.from(text);
	if (characters.length <= limit) return text;
	return `${characters.slice(0, limit).join('').trimEnd()}…`;
}
