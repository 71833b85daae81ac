/** A collection of projects, as the API gives it. */
export interface Collection {
  readonly id: string;
  readonly workspaceId?: string;
  readonly title: string;
  readonly description?: string | null;
  readonly collectionType: string;
  readonly createdAt: string;
  readonly updatedAt: string;
}

export interface CollectionMember {
  readonly projectId: string;
  readonly projectTitle?: string | null;
  readonly projectArtType?: string | null;
  readonly position?: number;
  readonly addedAt?: string | null;
}

export interface CollectionDetail extends Collection {
  readonly projects?: readonly CollectionMember[] | null;
}

export const COLLECTION_TYPES = [
  { value: 'playlist', label: 'Playlist', plural: 'Playlists', icon: 'queue_music' },
  { value: 'compilation', label: 'Compilation', plural: 'Compilations', icon: 'library_music' },
  { value: 'portfolio', label: 'Portfolio', plural: 'Portfolios', icon: 'work' },
  { value: 'collection', label: 'Collection', plural: 'Collections', icon: 'collections_bookmark' },
] as const;

/** The types in the order the forms offer them: plain collection first. */
export const FORM_TYPES = ['collection', 'playlist', 'compilation', 'portfolio'] as const;

export function collectionTypeLabel(type: string): string {
  return COLLECTION_TYPES.find((t) => t.value === type)?.label ?? type;
}

export function collectionTypeIcon(type: string): string {
  return COLLECTION_TYPES.find((t) => t.value === type)?.icon ?? 'collections_bookmark';
}

export interface CollectionFields {
  readonly title: string;
  readonly description: string;
  readonly collectionType: string;
}

/** The create body: trimmed title, description left out when empty. Null when the title is empty. */
export function createBody(workspaceId: string, fields: CollectionFields): Record<string, string> | null {
  const title = fields.title.trim();
  if (!title) return null;
  const description = fields.description.trim();
  return { workspaceId, title, ...(description ? { description } : {}), collectionType: fields.collectionType };
}

/** The update body: an emptied description is sent as null to clear it. Null when the title is empty. */
export function updateBody(fields: CollectionFields): Record<string, string | null> | null {
  const title = fields.title.trim();
  if (!title) return null;
  return { title, description: fields.description.trim() || null, collectionType: fields.collectionType };
}
