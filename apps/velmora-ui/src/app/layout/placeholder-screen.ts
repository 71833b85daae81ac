import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { ActivatedRoute } from '@angular/router';

/** A plain stand-in for a screen that has not been built yet; its title comes from the route. */
@Component({
  selector: 'vel-placeholder-screen',
  template: `
    <section class="placeholder">
      <h1>{{ title }}</h1>
      <p>This screen is coming in a later version.</p>
    </section>
  `,
  styles: `
    .placeholder {
      padding: 24px;
    }
    p {
      color: var(--text-muted);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PlaceholderScreen {
  protected readonly title: string = inject(ActivatedRoute).snapshot.data['title'] ?? '';
}
