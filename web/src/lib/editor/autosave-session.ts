// The saving rules of one self-saving editor, apart from its markup: a save 500 ms after
// the last change, at most one save in flight with one follow-up when the text changed
// meanwhile, the flushes an export and a dictation ask for, and a last save in the
// background when the editor goes away. Owned by the page's script thread.
import type { AutosaveController, SaveCallResult } from './autosave-controller.svelte';
import { isFailedSaveResult } from './autosave-controller.svelte';

export const AUTOSAVE_DEBOUNCE_MS = 500;

export interface AutoSaveSessionOptions {
	initialContent: string;
	saveFunction: (content: string) => Promise<SaveCallResult>;
	onSaved?: (content: string) => void;
	isReadonly: () => boolean;
	controller: AutosaveController;
	debounceMs?: number;
	/** Called whenever what the session holds changes (for a view of it). */
	onStateChange?: () => void;
}

export class AutoSaveSession {
	#current: string;
	#lastSaved: string;
	#timer: ReturnType<typeof setTimeout> | null = null;
	#saving = false;
	#inFlight: Promise<boolean> | null = null;
	#destroyed = false;
	readonly #options: AutoSaveSessionOptions;

	constructor(options: AutoSaveSessionOptions) {
		this.#options = options;
		this.#current = options.initialContent;
		this.#lastSaved = options.initialContent;
	}

	get current(): string {
		return this.#current;
	}
	get lastSaved(): string {
		return this.#lastSaved;
	}
	get saving(): boolean {
		return this.#saving;
	}
	get destroyed(): boolean {
		return this.#destroyed;
	}
	get controller(): AutosaveController {
		return this.#options.controller;
	}

	/** The text differs from the saved one, a save waits, or one runs. */
	get hasUnsavedChanges(): boolean {
		return this.#current !== this.#lastSaved || this.#timer !== null || this.#saving;
	}

	get #readonly(): boolean {
		return this.#options.isReadonly();
	}

	/**
	 * The editor's own form of a saved text (its Markdown after a parse and a serialise),
	 * which may differ from what the service holds. Taken as the saved text while the user
	 * has changed nothing, so that the editor's normalising never counts as an edit.
	 */
	adoptEditorForm(savedText: string, editorForm: string): void {
		if (this.#current !== savedText || this.#lastSaved !== savedText) return;
		this.#current = editorForm;
		this.#lastSaved = editorForm;
	}

	/** A new saved text from outside (a refresh). Taken only when nothing is unsaved. */
	adoptSavedText(text: string): boolean {
		if (this.#destroyed || this.hasUnsavedChanges) return false;
		this.#current = text;
		this.#lastSaved = text;
		return true;
	}

	change(content: string): void {
		this.#current = content;
		if (this.#readonly || content === this.#lastSaved) {
			this.#cancelTimer();
			this.controller.clearUncommitted();
			return;
		}
		if (!this.#saving) this.schedule();
	}

	schedule(): void {
		if (this.#destroyed || this.#readonly || this.#current === this.#lastSaved) {
			this.#cancelTimer();
			this.controller.clearUncommitted();
			return;
		}
		this.#cancelTimer();
		this.controller.markPending();
		this.#timer = setTimeout(() => void this.save(), this.#options.debounceMs ?? AUTOSAVE_DEBOUNCE_MS);
	}

	save(): Promise<boolean> {
		this.#timer = null;
		if (this.#readonly || this.#current === this.#lastSaved) {
			this.controller.clearUncommitted();
			return Promise.resolve(true);
		}
		if (this.#saving) return Promise.resolve(false);
		this.#saving = true;
		this.#notify();
		const snapshot = this.#current;
		const running = this.controller
			.run(() => this.#options.saveFunction(snapshot))
			.then((ok) => {
				this.#inFlight = null;
				this.#saving = false;
				if (ok) {
					this.#lastSaved = snapshot;
					try {
						this.#options.onSaved?.(snapshot);
					} catch (error) {
						console.error('AutoSave onSaved failed:', error);
					}
					if (this.#current !== snapshot && !this.#destroyed && !this.#readonly) this.schedule();
				}
				this.#notify();
				return ok;
			});
		this.#inFlight = running;
		return running;
	}

	/** The status indicator's Retry. */
	retry(): void {
		if (this.#destroyed || this.#readonly || this.#saving || this.#current === this.#lastSaved) return;
		this.#cancelTimer();
		void this.save();
	}

	/** The browser is back online. */
	online(): void {
		if (this.#readonly || this.#saving || !this.hasUnsavedChanges) return;
		this.schedule();
	}

	/** The export's flush: true once everything is saved, false when it cannot be. */
	async exportFlush(): Promise<boolean> {
		this.#cancelTimer();
		if (this.#inFlight && !(await this.#inFlight)) return false;
		while (this.#current !== this.#lastSaved) {
			if (this.#readonly || this.#destroyed) return false;
			if (!(await this.save())) return false;
			this.#cancelTimer();
		}
		return true;
	}

	/** The dictation panel's flush: waits for a running save, then saves once more if needed. */
	async dictationFlush(): Promise<boolean> {
		this.#cancelTimer();
		if (this.#inFlight) await this.#inFlight;
		if (this.#readonly || this.#current === this.#lastSaved) return this.#current === this.#lastSaved;
		return this.save();
	}

	/** The editor goes away: no more status, and a last save in the background when needed. */
	destroy(): Promise<void> {
		this.#destroyed = true;
		this.#cancelTimer();
		this.controller.destroy();
		if (this.#readonly || this.#current === this.#lastSaved) return Promise.resolve();
		return this.#finalSave();
	}

	async #finalSave(): Promise<void> {
		if (this.#inFlight) await this.#inFlight;
		const content = this.#current;
		if (content === this.#lastSaved) return;
		try {
			const result = await this.#options.saveFunction(content);
			if (isFailedSaveResult(result)) console.error('AutoSave final flush API error:', (result as { error?: unknown }).error);
			else this.#lastSaved = content;
		} catch (error) {
			console.error('AutoSave final flush network error:', error);
		}
	}

	#cancelTimer(): void {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = null;
	}

	#notify(): void {
		try {
			this.#options.onStateChange?.();
		} catch (error) {
			console.error('AutoSave view update failed:', error);
		}
	}
}
