// Generated from the catalogue's keys: one message per referential slug, named explicitly so
// that the build keeps only the messages it uses.
import { m } from '$lib/i18n';

type Message = () => string;

export const PROFESSION_LABELS: Readonly<Record<string, Message>> = Object.freeze({
	psychologue: m.practice_profession_psychologue,
	therapeute: m.practice_profession_therapeute,
	neuropsychologue: m.practice_profession_neuropsychologue,
	psychiatre: m.practice_profession_psychiatre,
	psychomotricien: m.practice_profession_psychomotricien,
	kinesitherapeute: m.practice_profession_kinesitherapeute,
	orthophoniste: m.practice_profession_orthophoniste,
	ergotherapeute: m.practice_profession_ergotherapeute,
	osteopathe: m.practice_profession_osteopathe,
	dieteticien: m.practice_profession_dieteticien
});

export const APPROACH_LABELS: Readonly<Record<string, Message>> = Object.freeze({
	tcc: m.practice_courant_tcc,
	psychanalyse: m.practice_courant_psychanalyse,
	psychodynamique: m.practice_courant_psychodynamique,
	therapie_schemas: m.practice_courant_therapie_schemas,
	act: m.practice_courant_act,
	pleine_conscience: m.practice_courant_pleine_conscience,
	systemique: m.practice_courant_systemique,
	humaniste: m.practice_courant_humaniste,
	gestalt: m.practice_courant_gestalt,
	analyse_transactionnelle: m.practice_courant_analyse_transactionnelle,
	emdr: m.practice_courant_emdr,
	hypnose: m.practice_courant_hypnose,
	therapies_breves: m.practice_courant_therapies_breves,
	eft: m.practice_courant_eft,
	psychocorporelle: m.practice_courant_psychocorporelle,
	existentielle: m.practice_courant_existentielle,
	integrative: m.practice_courant_integrative,
	pnl: m.practice_courant_pnl,
	sophrologie: m.practice_courant_sophrologie,
	art_therapie: m.practice_courant_art_therapie,
	autre: m.practice_courant_autre
});

export const SPECIALTY_LABELS: Readonly<Record<string, Message>> = Object.freeze({
	adultes: m.practice_specialite_adultes,
	enfant_adolescent: m.practice_specialite_enfant_adolescent,
	couple_famille: m.practice_specialite_couple_famille,
	perinatalite: m.practice_specialite_perinatalite,
	personnes_agees: m.practice_specialite_personnes_agees,
	psychotraumatologie: m.practice_specialite_psychotraumatologie,
	addictologie: m.practice_specialite_addictologie,
	tca: m.practice_specialite_tca,
	sexologie: m.practice_specialite_sexologie,
	souffrance_travail: m.practice_specialite_souffrance_travail,
	troubles_anxieux: m.practice_specialite_troubles_anxieux,
	troubles_humeur: m.practice_specialite_troubles_humeur,
	troubles_personnalite: m.practice_specialite_troubles_personnalite,
	psychose: m.practice_specialite_psychose,
	deuil: m.practice_specialite_deuil,
	maladie_chronique: m.practice_specialite_maladie_chronique,
	troubles_sommeil: m.practice_specialite_troubles_sommeil,
	haut_potentiel: m.practice_specialite_haut_potentiel,
	tdah_adulte: m.practice_specialite_tdah_adulte,
	handicap: m.practice_specialite_handicap,
	identite_genre_lgbtq: m.practice_specialite_identite_genre_lgbtq,
	migration_interculturalite: m.practice_specialite_migration_interculturalite,
	autre: m.practice_specialite_autre
});

export const DOMAIN_LABELS: Readonly<Record<string, Message>> = Object.freeze({
	tdah: m.practice_axe_tdah,
	tsa: m.practice_axe_tsa,
	troubles_apprentissages: m.practice_axe_troubles_apprentissages,
	haut_potentiel_precocite: m.practice_axe_haut_potentiel_precocite,
	plaintes_mnesiques: m.practice_axe_plaintes_mnesiques,
	post_avc: m.practice_axe_post_avc,
	epilepsie: m.practice_axe_epilepsie,
	maladies_neurologiques: m.practice_axe_maladies_neurologiques,
	deficience_intellectuelle: m.practice_axe_deficience_intellectuelle,
	bilans_psychiatriques: m.practice_axe_bilans_psychiatriques,
	autre_neuro: m.practice_axe_autre_neuro,
	pediatrie_neurodeveloppement: m.practice_axe_pediatrie_neurodeveloppement,
	geriatrie: m.practice_axe_geriatrie,
	psychiatrie_adulte: m.practice_axe_psychiatrie_adulte,
	handicap_deficience: m.practice_axe_handicap_deficience,
	autre_psychomot: m.practice_axe_autre_psychomot,
	orthopedique: m.practice_axe_orthopedique,
	neurologique: m.practice_axe_neurologique,
	respiratoire: m.practice_axe_respiratoire,
	perineale: m.practice_axe_perineale,
	sport: m.practice_axe_sport,
	pediatrique: m.practice_axe_pediatrique,
	geriatrique: m.practice_axe_geriatrique,
	vestibulaire: m.practice_axe_vestibulaire,
	cardiovasculaire: m.practice_axe_cardiovasculaire,
	rhumatologie: m.practice_axe_rhumatologie,
	lymphologie: m.practice_axe_lymphologie,
	autre_kine: m.practice_axe_autre_kine,
	langage_oral: m.practice_axe_langage_oral,
	langage_ecrit: m.practice_axe_langage_ecrit,
	logico_mathematiques: m.practice_axe_logico_mathematiques,
	parole_articulation: m.practice_axe_parole_articulation,
	begaiement_fluence: m.practice_axe_begaiement_fluence,
	voix: m.practice_axe_voix,
	surdite_implant: m.practice_axe_surdite_implant,
	oralite_deglutition: m.practice_axe_oralite_deglutition,
	neurologie_acquise: m.practice_axe_neurologie_acquise,
	neurodegeneratif: m.practice_axe_neurodegeneratif,
	autre_ortho: m.practice_axe_autre_ortho,
	pediatrie_tnd: m.practice_axe_pediatrie_tnd,
	neurologie: m.practice_axe_neurologie,
	geriatrie_domicile: m.practice_axe_geriatrie_domicile,
	sante_mentale: m.practice_axe_sante_mentale,
	handicap_moteur_appareillage: m.practice_axe_handicap_moteur_appareillage,
	reeducation_main: m.practice_axe_reeducation_main,
	ergonomie_travail: m.practice_axe_ergonomie_travail,
	autre_ergo: m.practice_axe_autre_ergo,
	structurel: m.practice_axe_structurel,
	cranien: m.practice_axe_cranien,
	visceral: m.practice_axe_visceral,
	pediatrique_nourrisson: m.practice_axe_pediatrique_nourrisson,
	perinatalite_femme_enceinte: m.practice_axe_perinatalite_femme_enceinte,
	atm: m.practice_axe_atm,
	autre_osteo: m.practice_axe_autre_osteo,
	nutrition_clinique: m.practice_axe_nutrition_clinique,
	tca: m.practice_axe_tca,
	nutrition_sport: m.practice_axe_nutrition_sport,
	pediatrie: m.practice_axe_pediatrie,
	allergies_intolerances: m.practice_axe_allergies_intolerances,
	micronutrition: m.practice_axe_micronutrition,
	nutrition_vegetale: m.practice_axe_nutrition_vegetale,
	geriatrie_denutrition: m.practice_axe_geriatrie_denutrition,
	autre_diet: m.practice_axe_autre_diet
});

/** Label, title and note (when there is one) of each profession's domain screen. */
export const DOMAIN_SCREENS: Readonly<Record<string, { label: Message; title: Message; note: Message | null }>> = Object.freeze({
	neuropsychologue: {
		label: m.practice_axe_neuropsychologue_label,
		title: m.practice_axe_neuropsychologue_title,
		note: m.practice_axe_neuropsychologue_note
	},
	psychomotricien: {
		label: m.practice_axe_psychomotricien_label,
		title: m.practice_axe_psychomotricien_title,
		note: m.practice_axe_psychomotricien_note
	},
	kinesitherapeute: {
		label: m.practice_axe_kinesitherapeute_label,
		title: m.practice_axe_kinesitherapeute_title,
		note: m.practice_axe_kinesitherapeute_note
	},
	orthophoniste: {
		label: m.practice_axe_orthophoniste_label,
		title: m.practice_axe_orthophoniste_title,
		note: m.practice_axe_orthophoniste_note
	},
	ergotherapeute: {
		label: m.practice_axe_ergotherapeute_label,
		title: m.practice_axe_ergotherapeute_title,
		note: m.practice_axe_ergotherapeute_note
	},
	osteopathe: { label: m.practice_axe_osteopathe_label, title: m.practice_axe_osteopathe_title, note: null },
	dieteticien: { label: m.practice_axe_dieteticien_label, title: m.practice_axe_dieteticien_title, note: m.practice_axe_dieteticien_note }
});
