import { tv, type VariantProps } from 'tailwind-variants';

export const buttonVariants = tv(
	{
		base: [
			'inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-md border border-transparent text-sm font-medium select-none transition-all outline-none',
			"[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
			'focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background',
			'aria-invalid:border-destructive aria-invalid:ring-[3px] aria-invalid:ring-destructive/20 dark:aria-invalid:ring-destructive/40 aria-invalid:focus-visible:ring-ring',
			'active:not-aria-[haspopup]:translate-y-px',
			'disabled:pointer-events-none disabled:opacity-50 aria-disabled:pointer-events-none aria-disabled:opacity-50'
		],
		variants: {
			variant: {
				default: 'bg-primary text-primary-foreground hover:bg-primary-hover',
				'primary-tonal': 'bg-primary-soft text-primary-soft-foreground hover:bg-primary-soft-hover aria-expanded:bg-primary-soft-hover',
				selection: [
					'border-border bg-background text-foreground shadow-xs hover:bg-muted',
					'aria-pressed:bg-primary-soft aria-pressed:text-primary-soft-foreground aria-pressed:hover:bg-primary-soft-hover',
					'dark:border-input dark:bg-muted/30 dark:hover:bg-muted/50 dark:aria-pressed:border-primary-emphasis'
				],
				outline: [
					'border-border bg-background shadow-xs hover:bg-muted hover:text-foreground aria-expanded:bg-muted aria-expanded:text-foreground',
					'dark:border-input dark:bg-muted/30 dark:hover:bg-muted/50'
				],
				secondary: 'bg-secondary text-secondary-foreground hover:bg-secondary/80',
				ghost: 'hover:bg-muted hover:text-foreground aria-expanded:bg-muted aria-expanded:text-foreground dark:hover:bg-muted/50',
				destructive: 'bg-destructive/10 text-destructive hover:bg-destructive/20',
				link: 'text-muted-foreground underline underline-offset-4 hover:text-foreground'
			},
			size: {
				default:
					'h-9 gap-1.5 px-2.5 has-data-[icon=inline-start]:pl-2 has-data-[icon=inline-end]:pr-2 in-data-[slot=button-group]:rounded-md',
				xs: "h-6 gap-1 rounded-[min(var(--radius-md),8px)] px-2 text-xs has-data-[icon=inline-start]:pl-1.5 has-data-[icon=inline-end]:pr-1.5 in-data-[slot=button-group]:rounded-md [&_svg:not([class*='size-'])]:size-3",
				sm: 'h-8 gap-1 rounded-[min(var(--radius-md),10px)] px-2.5 has-data-[icon=inline-start]:pl-1.5 has-data-[icon=inline-end]:pr-1.5 in-data-[slot=button-group]:rounded-md',
				lg: 'h-10 gap-1.5 px-2.5 has-data-[icon=inline-start]:pl-2 has-data-[icon=inline-end]:pr-2',
				icon: 'size-9',
				'icon-xs': "size-6 rounded-[min(var(--radius-md),8px)] in-data-[slot=button-group]:rounded-md [&_svg:not([class*='size-'])]:size-3",
				'icon-sm': 'size-8 rounded-[min(var(--radius-md),10px)] in-data-[slot=button-group]:rounded-md',
				'icon-lg': 'size-10'
			}
		},
		defaultVariants: { variant: 'default', size: 'default' }
	},
	// cn() merges, with our typography classes known to it.
	{ twMerge: false }
);

export type ButtonVariant = NonNullable<VariantProps<typeof buttonVariants>['variant']>;
export type ButtonSize = NonNullable<VariantProps<typeof buttonVariants>['size']>;
