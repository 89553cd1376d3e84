// Back to the window (it takes the focus, or its tab shows again): the page may refresh its
// copy. Answers the function that stops listening.
export function onReturnToWindow(refresh: () => void): () => void {
	const onVisible = () => document.visibilityState === 'visible' && refresh();
	window.addEventListener('focus', refresh);
	document.addEventListener('visibilitychange', onVisible);
	return () => {
		window.removeEventListener('focus', refresh);
		document.removeEventListener('visibilitychange', onVisible);
	};
}
