import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { formatShortDate } from '../shared/calendar-day';
import { PixelIcon } from '../shared/icon';
import { formatSlug } from './art-types';
import { ProjectDetailStore } from './project-detail-store';
import { ProjectTasks, taskStatusIcon } from './project-tasks';

/** The Tasks tab of the project screen: the counts, the new-task form and the tasks with their status menu. */
@Component({
  selector: 'velmora-project-tasks-tab',
  imports: [PixelIcon],
  templateUrl: './project-tasks-tab.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ProjectTasksTabComponent {
  private readonly store = inject(ProjectDetailStore);
  protected readonly board = inject(ProjectTasks);

  protected readonly tasks = this.store.tasks;
  protected readonly phases = this.store.phases;
  protected readonly canCreate = this.store.canCreate;
  protected readonly slug = formatSlug;
  protected readonly date = (d: string | null | undefined) => formatShortDate(d);
  protected readonly taskIcon = taskStatusIcon;
}
