import { Routes } from '@angular/router';

import { VelmoraAccessGuard } from './access/velmora-access-guard';
import { SignInGuard } from './auth/sign-in-guard';
import { ShelterGuard } from './shelter/shelter-guard';

const placeholder = () => import('./layout/placeholder-screen').then((m) => m.PlaceholderScreen);

export const routes: Routes = [
  { path: 'auth/login', loadComponent: () => import('./auth/login/login').then((m) => m.LoginComponent) },
  { path: 'auth/callback', loadComponent: () => import('./auth/callback/callback').then((m) => m.CallbackComponent) },
  { path: 'logout', loadComponent: () => import('./auth/logout/logout').then((m) => m.LogoutComponent) },
  {
    path: 'shelter-onboarding',
    loadComponent: () =>
      import('./shelter/onboarding/shelter-onboarding').then((m) => m.ShelterOnboardingComponent),
  },
  {
    path: '',
    canActivate: [ShelterGuard, SignInGuard],
    canActivateChild: [ShelterGuard, SignInGuard],
    loadComponent: () => import('./layout/main-layout').then((m) => m.MainLayoutComponent),
    children: [
      { path: 'account', loadComponent: () => import('./account/account-overview').then((m) => m.AccountOverviewComponent) },
      { path: 'tools', loadComponent: () => import('./tools/tools-list').then((m) => m.ToolsListComponent) },
      { path: 'tools/tessel', loadComponent: placeholder, data: { title: 'Tessel' } },
      { path: 'tools/local-stems', redirectTo: 'tools/tessel', pathMatch: 'full' },
      { path: 'files', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Files' } },
      { path: 'files/trash', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Trash' } },
      { path: 'sparks', loadComponent: placeholder, data: { title: 'Sparks' } },
      { path: 'sparks/:id', loadComponent: placeholder, data: { title: 'Spark' } },
      { path: 'projects', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Projects' } },
      { path: 'projects/new', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'New Project' } },
      { path: 'projects/:id', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Project' } },
      { path: 'collections', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Collections' } },
      { path: 'collections/:id', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Collection' } },
      { path: 'settings', loadComponent: () => import('./settings/settings-overview').then((m) => m.SettingsOverviewComponent) },
      { path: 'masters', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Masters' } },
      { path: 'masters/:id', canActivate: [VelmoraAccessGuard], loadComponent: placeholder, data: { title: 'Master' } },
      { path: '', redirectTo: 'tools', pathMatch: 'full' },
      { path: 'coming-soon', loadComponent: () => import('./access/coming-soon').then((m) => m.ComingSoonComponent) },
      { path: '**', redirectTo: 'coming-soon' },
    ],
  },
];
