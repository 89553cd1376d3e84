// One save of a practice form (the settings editors and the profile setup): it runs once at a
// time and holds what the form shows about it — the busy state, the service's field errors
// and the failure line.
import { goto, invalidateAll } from '$app/navigation';
import { toast } from '$lib/components/ui/sonner';
import { isLegalTokenError, type FieldError, type SaveOutcome } from './api';

export type Refusal = Extract<SaveOutcome<unknown>, { ok: false }>;

export interface SaveEndings<T> {
	/** The service took the save. */
	saved(data: T): Promise<void> | void;
	/** The service refused it; true when the refusal was dealt with, else the failure line shows. */
	refused(refusal: Refusal): Promise<boolean> | boolean;
}

export class PracticeSave {
	busy = $state(false);
	fieldErrors = $state<FieldError[]>([]);
	failure = $state<string | null>(null);
	private readonly failedText: () => string;
	private readonly logLine: string;

	/** `failedText` is the failure line the form shows; `logLine` opens the console entry of an error. */
	constructor(failedText: () => string, logLine: string) {
		this.failedText = failedText;
		this.logLine = logLine;
	}

	readonly errorFor = (field: string): string | null => this.fieldErrors.find((e) => e.field === field)?.message ?? null;

	/** Clears what the last attempt showed and sends; a call while one runs does nothing. */
	async run<T>(send: () => Promise<SaveOutcome<T>>, endings: SaveEndings<T>): Promise<void> {
		if (this.busy) return;
		this.busy = true;
		this.failure = null;
		this.fieldErrors = [];
		try {
			const result = await send();
			if (result.ok) {
				await endings.saved(result.data);
				return;
			}
			if (await endings.refused(result)) return;
			this.failure = this.failedText();
		} catch (error) {
			console.error(this.logLine, error);
			this.failure = this.failedText();
		} finally {
			this.busy = false;
		}
	}

	/** The acceptance sent went stale: the documents are asked for again, the form no longer saving meanwhile. */
	async previewAgain(flow: { request(): Promise<unknown> }): Promise<void> {
		this.busy = false;
		await flow.request();
	}

	/**
	 * A settings editor's save. What the service took is adopted and the user goes back to the
	 * overview with `savedText`; field errors are kept, a stale acceptance first asks for the
	 * documents again, then `place` shows the user where to look (false: the failure line).
	 */
	editSettings<T>(
		send: () => Promise<SaveOutcome<T>>,
		editor: {
			adopt(data: T): void;
			savedText: () => string;
			flow: { request(): Promise<unknown> };
			place(staleAcceptance: boolean): boolean;
		}
	): Promise<void> {
		return this.run(send, {
			saved: async (data) => {
				editor.adopt(data);
				await backToSettings(editor.savedText());
			},
			refused: async ({ fieldErrors }) => {
				if (!fieldErrors.length) return false;
				this.fieldErrors = fieldErrors;
				const stale = isLegalTokenError(fieldErrors);
				if (stale) await this.previewAgain(editor.flow);
				return editor.place(stale);
			}
		});
	}
}

/** How a settings editor ends a save that went through: fresh data everywhere, a toast, the overview. */
export async function backToSettings(message: string): Promise<void> {
	await invalidateAll();
	toast.success(message);
	await goto('/settings');
}
