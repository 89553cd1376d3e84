// Whether a click on a row should open the row: not when it landed on a control of its own (the
// row's link or button does its own work), not with a modifier or another button than the main
// one, and not when it ended a text selection.
const CONTROLS = 'a[href], button, input, select, textarea, label, summary, [role="button"], [role="link"]';

export function rowClickActivates(event: MouseEvent): boolean {
	if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return false;
	const row = event.currentTarget as Element | null;
	const target = event.target instanceof Element ? event.target : null;
	const control = target?.closest(CONTROLS);
	if (control && control !== row && row?.contains(control)) return false;
	const selection = typeof window === 'undefined' ? null : window.getSelection();
	if (selection && !selection.isCollapsed && row && selection.containsNode(row, true)) return false;
	return true;
}
