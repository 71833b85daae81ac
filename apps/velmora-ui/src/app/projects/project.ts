/** A project of the cloud work space, as the API gives it. */
export interface Project {
  readonly id: string;
  readonly workspaceId?: string;
  readonly title: string;
  readonly description?: string | null;
  readonly artType: string;
  readonly currentPhase?: string | null;
  readonly creativePath?: string | null;
  /** A calendar day, year-month-day. */
  readonly targetReleaseDate?: string | null;
  readonly parentId?: string | null;
  readonly coverFileId?: string | null;
  readonly metadata?: { readonly sourceSparkId?: string; readonly [key: string]: unknown } | null;
  readonly createdAt: string;
  readonly updatedAt: string;
}

/** A sub-project as the detail reply lists it. */
export interface ProjectChild {
  readonly id: string;
  readonly title: string;
  readonly coverFileId?: string | null;
  readonly artType?: string;
  readonly currentPhase?: string | null;
}

/** The detail reply: the project with its sub-projects, spark links and count of masters. */
export interface ProjectDetail extends Project {
  readonly children?: readonly ProjectChild[] | null;
  readonly sparks?: readonly { readonly sparkId: string }[] | null;
  readonly mastersCount?: number | null;
}

export interface ProjectAncestor {
  readonly id: string;
  readonly title: string;
}

/** A file, spark, document or link attached to a project. */
export interface ProjectArtifact {
  readonly id: string;
  readonly artifactType: string;
  readonly referenceId: string;
  readonly label?: string | null;
}

export interface ProjectTask {
  readonly id: string;
  readonly title: string;
  readonly phase?: string | null;
  readonly status: TaskStatus | string;
  readonly dueDate?: string | null;
  readonly assigneeId?: string | null;
}

export type TaskStatus = 'todo' | 'in_progress' | 'done' | 'cancelled';
