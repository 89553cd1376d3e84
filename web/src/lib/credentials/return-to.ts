// The administration workspaces a sign-in may be asked to return to (`returnTo`).
export const INTERNAL_WORKSPACE_KEYS = ['internal', 'commercial', 'usage', 'security', 'admin', 'editorial'] as const;
export type InternalWorkspaceKey = (typeof INTERNAL_WORKSPACE_KEYS)[number];

export const isWorkspaceKey = (value: unknown): value is InternalWorkspaceKey =>
	(INTERNAL_WORKSPACE_KEYS as readonly unknown[]).includes(value);

export function workspaceKeyOf(url: URL | string): InternalWorkspaceKey | null {
	const parsed = typeof url === 'string' ? new URL(url, 'http://page.invalid') : url;
	const key = parsed.searchParams.get('returnTo');
	if (isWorkspaceKey(key)) return key;
	const path = parsed.pathname.replace(/\/+$/, '');
	if (path === '/internal/usage') return 'usage';
	if (path === '/internal/security') return 'security';
	return null;
}

/** Adds `returnTo` to a path when the URL asks for (or is) an administration workspace. */
export function preserveInternalReturnTo(path: string, url: URL | string): string {
	const key = workspaceKeyOf(url);
	if (!key) return path;
	return `${path}${path.includes('?') ? '&' : '?'}returnTo=${key}`;
}
