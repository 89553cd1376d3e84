/** An address path without its trailing slashes ("/" stays "/"): how the shell's recording bars compare the address with a session's page. */
export function withoutTrailingSlashes(pathname: string): string {
	return pathname.replace(/\/+$/, '') || '/';
}
