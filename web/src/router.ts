import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
// The overview is the first view of every later start: it comes with the main script instead of
// as a chunk fetched only once that script has run.
import DashboardView from './views/DashboardView.vue'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'dashboard', meta: { title: '概览' }, component: DashboardView },
  { path: '/archives', name: 'archives', meta: { title: '归档内容' }, component: () => import('./views/ArchivesView.vue') },
  { path: '/contacts', name: 'contacts', meta: { title: '联系人' }, component: () => import('./views/ContactsView.vue') },
  { path: '/media', name: 'media', meta: { title: '媒体' }, component: () => import('./views/MediaView.vue') },
  { path: '/tasks', name: 'tasks', meta: { title: '归档任务' }, component: () => import('./views/TasksView.vue') },
  { path: '/recycle-bin', name: 'recycle-bin', meta: { title: '相册回收站' }, component: () => import('./views/RecycleBinView.vue') },
  { path: '/settings', name: 'settings', meta: { title: '设置' }, component: () => import('./views/SettingsView.vue') },
]

export function makeRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}

export const router = makeRouter()
