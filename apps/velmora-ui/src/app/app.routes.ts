import { Routes } from '@angular/router';

import { VelmoraAccessGuard } from './access/velmora-access-guard';
import { SignInGuard } from './auth/sign-in-guard';
import { ShelterGuard } from './shelter/shelter-guard';

export const routes: Routes = [
  { path: 'auth/login', loadComponent: () => import('./auth/login/login').then((m) => m.LoginComponent) },
  { path: 'auth/callback', loadComponent: () => import('./auth/callback/callback').then((m) => m.CallbackComponent) },
  { path: 'logout', loadComponent: () => import('./auth/logout/logout').then((m) => m.LogoutComponent) },
  {
    path: 'shelter-onboarding',
    loadComponent: () =>
      import('./onboarding/shelter-onboarding').then((m) => m.ShelterOnboardingComponent),
  },
  {
    path: '',
    canActivate: [ShelterGuard, SignInGuard],
    canActivateChild: [ShelterGuard, SignInGuard],
    loadComponent: () => import('./layout/main-layout').then((m) => m.MainLayoutComponent),
    children: [
      { path: 'account', loadComponent: () => import('./account/account-overview').then((m) => m.AccountOverviewComponent) },
      { path: 'tools', loadComponent: () => import('./tools/tools-list').then((m) => m.ToolsListComponent) },
      { path: 'tools/tessel', loadComponent: () => import('./stems/local-stems-tool').then((m) => m.LocalStemsToolComponent) },
      { path: 'tools/local-stems', redirectTo: 'tools/tessel', pathMatch: 'full' },
      { path: 'files', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./files/files-list').then((m) => m.FilesListComponent) },
      { path: 'files/trash', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./files/files-trash').then((m) => m.FilesTrashComponent) },
      { path: 'sparks', loadComponent: () => import('./sparks/sparks-list').then((m) => m.SparksListComponent) },
      { path: 'sparks/:id', loadComponent: () => import('./sparks/spark-detail').then((m) => m.SparkDetailComponent) },
      { path: 'projects', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./projects/projects-list').then((m) => m.ProjectsListComponent) },
      { path: 'projects/new', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./projects/project-create').then((m) => m.ProjectCreateComponent) },
      { path: 'projects/:id', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./projects/project-detail').then((m) => m.ProjectDetailComponent) },
      { path: 'collections', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./collections/collections-list').then((m) => m.CollectionsListComponent) },
      { path: 'collections/:id', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./collections/collection-detail').then((m) => m.CollectionDetailComponent) },
      { path: 'settings', loadComponent: () => import('./settings/settings-overview').then((m) => m.SettingsOverviewComponent) },
      { path: 'masters', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./masters/masters-list').then((m) => m.MastersListComponent) },
      { path: 'masters/:id', canActivate: [VelmoraAccessGuard], loadComponent: () => import('./masters/master-detail').then((m) => m.MasterDetailComponent) },
      { path: '', redirectTo: 'tools', pathMatch: 'full' },
      { path: 'coming-soon', loadComponent: () => import('./access/coming-soon').then((m) => m.ComingSoonComponent) },
      { path: '**', redirectTo: 'coming-soon' },
    ],
  },
];
