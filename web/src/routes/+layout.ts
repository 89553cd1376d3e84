// Client-side rendering only: the boot page answers every path.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';
