// The app layout offers every page below it a way to open the new-session dialog.
import { getContext, hasContext, setContext } from 'svelte';

export interface SessionCreationContext {
	open(): void;
}

const SESSION_CREATION = Symbol('session-creation');

export function provideSessionCreation(context: SessionCreationContext): void {
	setContext(SESSION_CREATION, context);
}

export function useSessionCreation(): SessionCreationContext {
	if (!hasContext(SESSION_CREATION)) throw new Error('Session creation must be provided by the app layout');
	return getContext<SessionCreationContext>(SESSION_CREATION);
}
