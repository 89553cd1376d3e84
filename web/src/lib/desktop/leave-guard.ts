// Asks before a page with unsaved changes is left: the in-app navigation confirmation and
// the browser's leave-page prompt. Call during a component's initialisation; the answer
// removes the prompt (the navigation guard goes with the component).
import { beforeNavigate } from '$app/navigation';
import { confirmUnsavedNavigation, type UnsavedChangesDescriptor } from './unsaved-changes';

// `navigation: false` leaves in-app navigations to a guard of the caller's own.
export function guardUnsavedLeave(
	isDirty: () => boolean,
	describe: () => UnsavedChangesDescriptor,
	{ navigation: guardNavigation = true }: { navigation?: boolean } = {}
): () => void {
	beforeNavigate((navigation) => {
		if (!guardNavigation || navigation.willUnload || !isDirty()) return;
		if (!confirmUnsavedNavigation(navigation, describe())) navigation.cancel();
	});
	const onBeforeUnload = (event: BeforeUnloadEvent) => {
		if (!isDirty()) return;
		event.preventDefault();
		event.returnValue = describe().message;
	};
	window.addEventListener('beforeunload', onBeforeUnload);
	return () => window.removeEventListener('beforeunload', onBeforeUnload);
}
