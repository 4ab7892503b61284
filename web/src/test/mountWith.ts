import { mount, type ComponentMountingOptions } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import PrimeVue from 'primevue/config'
import Tooltip from 'primevue/tooltip'
import type { Component } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { routes } from '@/router'

/** Mounts a component the way the page does: store, router, component library, in the document. */
export async function mountWith(component: Component, options: { path?: string; pinia?: Pinia } & ComponentMountingOptions<Component> = {}) {
  const pinia = options.pinia ?? createPinia()
  setActivePinia(pinia)
  const router: Router = createRouter({ history: createMemoryHistory(), routes })
  await router.push(options.path ?? '/')
  await router.isReady()
  const wrapper = mount(component, {
    ...options,
    attachTo: document.body,
    global: { plugins: [pinia, router, [PrimeVue, { theme: 'none' }]], directives: { tooltip: Tooltip } },
  })
  return { wrapper, router, pinia }
}

/** Text of the whole document, dialogs and popovers included (they are placed at the body's end). */
export function pageText() {
  return document.body.textContent ?? ''
}

export function find<T extends Element = HTMLElement>(selector: string): T | null {
  return document.body.querySelector<T>(selector)
}

export function buttonByText(text: string): HTMLButtonElement | undefined {
  return [...document.body.querySelectorAll('button')].find((button) => button.textContent?.trim() === text)
}
