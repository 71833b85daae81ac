export interface ToolCard {
  readonly id: string;
  readonly title: string;
  readonly description: string;
  readonly icon: string;
  readonly route: string;
  readonly badge?: string;
}

export const TOOL_CARDS: readonly ToolCard[] = [
  {
    id: 'tessel',
    title: 'Tessel',
    description:
      'AI-powered stem separation — extract vocals, drums, bass, guitar, piano & more. Processed locally on your machine.',
    icon: 'call_split',
    route: '/tools/tessel',
  },
];
