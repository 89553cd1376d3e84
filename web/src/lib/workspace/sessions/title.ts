// Whether a typed title needs saving: the text is trimmed, and the same title with other
// surrounding blanks is no change.
export function titleSaveNeeded(typed: string, current: string): boolean {
	return typed.trim() !== current.trim();
}
