// Every row of the shell screens' text tables, both languages, character for character.
// Each placeholder is passed its own name in braces, so the result must equal the table's text.
import { describe, expect, it } from 'vitest';
import { m } from '$lib/i18n';

type Row = [key: keyof typeof m, en: string, fr: string];
const rows: Row[] = [
	['install_block_title', 'Nuvra is not running from a supported location', "Nuvra n'est pas lancé depuis un emplacement pris en charge"],
	[
		'install_block_reason_macos',
		'To keep updates and system permissions reliable, Nuvra must be installed in the Applications folder.',
		'Pour que les mises à jour et les permissions système restent fiables, Nuvra doit être installé dans le dossier Applications.'
	],
	[
		'install_block_reason_windows',
		'To keep updates and Windows protections reliable, Nuvra must be installed with the official installer.',
		"Pour que les mises à jour et les protections Windows restent fiables, Nuvra doit être installé avec l'installeur officiel."
	],
	[
		'install_block_reason_linux',
		'Nuvra cannot update itself where it is now: it is in the Trash, on a drive that does not let programs run, or in a folder that is neither where the Nuvra package installs it nor one of your own.',
		"Nuvra ne peut pas se mettre à jour là où il se trouve : il est dans la corbeille, sur un disque qui ne permet pas de lancer des programmes, ou dans un dossier qui n'est ni celui où le paquet Nuvra l'installe, ni l'un des vôtres."
	],
	['install_block_linux_step_quit', 'Quit Nuvra.', 'Quittez Nuvra.'],
	[
		'install_block_linux_step_move',
		'Install the Nuvra package (.deb) from the download page, or move Nuvra to a folder of your own, for example ~/.local/share/nuvra.',
		"Installez le paquet Nuvra (.deb) depuis la page de téléchargement, ou déplacez Nuvra dans l'un de vos dossiers, par exemple ~/.local/share/nuvra."
	],
	[
		'install_block_linux_step_open',
		'Open Nuvra from the applications menu, or from its new folder.',
		'Ouvrez Nuvra depuis le menu des applications, ou depuis son nouveau dossier.'
	],
	['install_block_steps_heading', 'What to do now', 'Que faire maintenant'],
	['install_block_macos_step_quit', 'Quit Nuvra.', 'Quittez Nuvra.'],
	['install_block_macos_step_open_dmg', 'Open the downloaded DMG file.', 'Ouvrez le fichier DMG téléchargé.'],
	['install_block_macos_step_drag', 'Drag Nuvra into the Applications folder.', 'Glissez Nuvra dans le dossier Applications.'],
	[
		'install_block_macos_step_eject',
		'Eject the Nuvra disk, then open Nuvra from Applications.',
		'Éjectez le disque Nuvra, puis ouvrez Nuvra depuis Applications.'
	],
	['install_block_windows_step_quit', 'Quit Nuvra.', 'Quittez Nuvra.'],
	['install_block_windows_step_run_installer', 'Run the official Nuvra installer.', "Lancez l'installeur officiel de Nuvra."],
	[
		'install_block_windows_step_start_menu',
		'Open Nuvra from the Start menu, not from Downloads or Desktop.',
		'Ouvrez Nuvra depuis le menu Démarrer, pas depuis Téléchargements ou le Bureau.'
	],
	['install_block_quit', 'Quit Nuvra', 'Quitter Nuvra'],
	['install_block_quitting', 'Quitting…', 'Fermeture…'],
	[
		'install_block_quit_failed',
		'Nuvra could not quit automatically. Close the app from the system menu.',
		"Impossible de fermer Nuvra automatiquement. Fermez l'application depuis le menu système."
	],
	['update_offer_title', 'Update available', 'Mise à jour disponible'],
	['update_offer_text', 'A new version of Nuvra ({version}) is available.', 'Une nouvelle version de Nuvra ({version}) est disponible.'],
	['update_offer_install', 'Install', 'Installer'],
	['update_dialog_later', 'Later', 'Plus tard'],
	['update_failed_title', 'Update failed', 'Mise à jour impossible'],
	[
		'update_failed_text',
		'The automatic update could not be installed. You can try again later, or download the latest version from the Nuvra download page.',
		"La mise à jour automatique n'a pas pu être installée. Vous pouvez réessayer plus tard, ou télécharger la dernière version depuis la page de téléchargement Nuvra."
	],
	['update_failed_open_download', 'Open the download page', 'Ouvrir la page de téléchargement'],
	['upgrade_deferred_toast_title', 'Update required', 'Mise à jour requise'],
	[
		'upgrade_deferred_toast_description',
		'Some actions are paused until the current capture ends.',
		"Certaines actions sont suspendues jusqu'à la fin de la captation en cours."
	],
	['upgrade_heading', 'Update required', 'Mise à jour requise'],
	[
		'upgrade_explanation',
		'This version of Nuvra is no longer compatible with the service. Install the update to continue.',
		"Cette version de Nuvra n'est plus compatible avec le service. Installez la mise à jour pour continuer."
	],
	[
		'upgrade_version_line',
		'Current version: {currentVersion}. Minimum version: {minSupportedVersion}.',
		'Version actuelle : {currentVersion}. Version minimale : {minSupportedVersion}.'
	],
	['upgrade_install', 'Install update', 'Installer la mise à jour'],
	['upgrade_installing', 'Installing…', 'Installation…'],
	['upgrade_downloading', 'Downloading… {percent}%', 'Téléchargement… {percent} %'],
	[
		'upgrade_no_update',
		'No compatible update is available yet. Please try again later, or contact {supportEmail} if this persists.',
		"Aucune mise à jour compatible n'est encore disponible. Réessayez plus tard, ou écrivez à {supportEmail} si le problème persiste."
	],
	['upgrade_download', 'Download Nuvra', 'Télécharger Nuvra'],
	[
		'upgrade_download_open_failed',
		'Could not open the download page. Open {url} in your browser.',
		"Impossible d'ouvrir la page de téléchargement. Ouvrez {url} dans votre navigateur."
	],
	[
		'upgrade_update_failed',
		'The automatic update did not work. Uninstall Nuvra, download the latest version with the button below, then install it. If the problem persists, contact {supportEmail}.',
		"La mise à jour automatique n'a pas fonctionné. Désinstallez Nuvra, téléchargez la dernière version avec le bouton ci-dessous, puis installez-la. Si le problème persiste, écrivez à {supportEmail}."
	],
	['upgrade_installed_heading', 'Update installed', 'Mise à jour installée'],
	[
		'upgrade_installed_text',
		'The update was installed. Quit and reopen Nuvra to finish.',
		'La mise à jour a bien été installée. Fermez puis rouvrez Nuvra pour terminer.'
	],
	['upgrade_installed_quit', 'Quit Nuvra', 'Quitter Nuvra'],
	['download_heading', 'Download Nuvra Desktop', 'Télécharger Nuvra Desktop'],
	['product_name', 'Nuvra', 'Nuvra'],
	[
		'download_lead',
		'The native app for macOS, Windows and Linux. Local capture, AI transcription, real-time copilot.',
		"L'application native pour macOS, Windows et Linux. Enregistrement local, transcription IA, copilote temps réel."
	],
	['download_macos', 'Download for macOS (Apple Silicon + Intel)', 'Télécharger pour macOS (Apple Silicon + Intel)'],
	['download_linux', 'Download for Linux (Debian, Ubuntu: .deb)', 'Télécharger pour Linux (Debian, Ubuntu : .deb)'],
	[
		'download_linux_hint',
		'Open the downloaded file with the Software app, or install it in a terminal with sudo apt install ./{name}.',
		"Ouvrez le fichier téléchargé avec l'application Logiciels, ou installez-le dans un terminal avec sudo apt install ./{name}."
	],
	['download_platform_linux', 'Linux (.deb)', 'Linux (.deb)'],
	[
		'download_macos_hint',
		'Once downloaded, drag Nuvra into your Applications folder, then double-click to open.',
		'Après téléchargement, glissez Nuvra dans le dossier Applications puis double-cliquez pour ouvrir.'
	],
	['download_windows', 'Download for Windows (x64)', 'Télécharger pour Windows (x64)'],
	[
		'download_windows_hint',
		'Run the installer. If Windows SmartScreen shows a warning, click "More info" then "Run anyway".',
		"Lancez l'installeur. Si Windows SmartScreen affiche un avertissement, cliquez sur « Informations complémentaires » puis « Exécuter quand même »."
	],
	['download_choose_platform', 'Choose your platform', 'Choisissez votre plateforme'],
	['download_platform_macos', 'macOS (Apple Silicon + Intel)', 'macOS (Apple Silicon + Intel)'],
	['download_platform_windows', 'Windows (x64)', 'Windows (x64)'],
	['download_version', 'Version {version}', 'Version {version}'],
	['error_not_found_title', 'Page not found', 'Page introuvable'],
	['error_generic_title', 'Something went wrong', 'Une erreur est survenue'],
	['error_not_found_code', '404', '404'],
	[
		'error_not_found_text',
		'The link you followed may be broken, or the page may have been moved.',
		'Le lien que vous avez suivi est peut-être cassé, ou la page a été déplacée.'
	],
	[
		'error_generic_text',
		'An unexpected error occurred. You can retry, or go back to your dashboard.',
		'Une erreur inattendue est survenue. Vous pouvez réessayer ou revenir au tableau de bord.'
	],
	['error_back_to_dashboard', 'Back to dashboard', 'Retour au tableau de bord'],
	['error_reload', 'Reload the page', 'Recharger la page'],
	['error_redirecting', 'Redirecting…', 'Redirection en cours…'],
	['product_name', 'Nuvra', 'Nuvra'],
	['nav_dashboard', 'Dashboard', 'Tableau de bord'],
	['vocabulary_patients', 'Patients', 'Patients'],
	['vocabulary_clients', 'Clients', 'Clients'],
	['nav_sessions', 'Sessions', 'Sessions'],
	['nav_settings', 'Settings', 'Paramètres'],
	['help_centre', 'Help centre', 'Centre d’aide'],
	['help_centre_label', 'Help centre (opens in your browser)', 'Centre d’aide (s’ouvre dans votre navigateur)'],
	[
		'help_centre_open_failed',
		'Unable to open the help centre. Please try again.',
		'Impossible d’ouvrir le Centre d’aide. Veuillez réessayer.'
	],
	['user_menu_desktop_app', 'Desktop App', 'Application desktop'],
	['user_menu_logout', 'Logout', 'Déconnexion'],
	['user_menu_signing_out', 'Signing out…', 'Déconnexion en cours…'],
	[
		'sign_out_unconfirmed',
		'Sign-out could not be confirmed. Please try again.',
		'La déconnexion n’a pas pu être confirmée. Veuillez réessayer.'
	],
	['sign_out_try_again', 'Try again', 'Réessayer'],
	['notifications_label', 'Notifications', 'Notifications'],
	['notifications_empty', 'No notifications', 'Aucune notification'],
	['notifications_see_all', 'See all', 'Voir tout'],
	['breadcrumb_loading', 'Loading…', 'Chargement…'],
	['appearance_title', 'Appearance and language', 'Apparence et langue'],
	[
		'appearance_description',
		'Adjust Nuvra’s appearance and interface language.',
		'Adaptez l’apparence de Nuvra et la langue de l’interface.'
	],
	['appearance_theme_heading', 'Appearance', 'Apparence'],
	['appearance_theme_description', 'Choose how Nuvra looks on this device.', "Choisissez l'apparence de Nuvra sur cet appareil."],
	['appearance_theme_light', 'Light', 'Clair'],
	['appearance_theme_dark', 'Dark', 'Sombre'],
	['appearance_theme_system', 'System', 'Système'],
	['appearance_language_heading', 'Interface language', 'Langue de l’interface'],
	[
		'appearance_language_description',
		'Choose the language of Nuvra’s menus and messages. Your practice language is set separately.',
		'Choisissez la langue des menus et des messages de Nuvra. Votre langue de pratique reste indépendante.'
	],
	['appearance_change_practice_language', 'Change practice language', 'Modifier la langue de pratique']
];

function placeholders(text: string): Record<string, string> {
	const params: Record<string, string> = {};
	for (const [, name] of text.matchAll(/\{([A-Za-z]+)\}/g)) params[name] = `{${name}}`;
	return params;
}

describe('shell screen texts', () => {
	for (const [key, en, fr] of rows) {
		it(`${key}: ${en}`, () => {
			const message = m[key] as (p?: Record<string, string>, o?: { locale?: 'en' | 'fr' }) => string;
			const params = { ...placeholders(en), ...placeholders(fr) };
			expect(message(params, { locale: 'en' })).toBe(en);
			expect(message(params, { locale: 'fr' })).toBe(fr);
		});
	}
});
