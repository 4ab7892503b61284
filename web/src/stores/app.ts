import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

// Nothing here is persisted: every start is light and collapsed.
export const useAppStore = defineStore('app', () => {
  const darkMode = ref(false)
  const sidebarCollapsed = ref(true)
  const themeIcon = computed(() => (darkMode.value ? 'sun' : 'moon'))
  function toggleTheme() {
    darkMode.value = !darkMode.value
  }
  function toggleSidebar() {
    sidebarCollapsed.value = !sidebarCollapsed.value
  }
  return { darkMode, sidebarCollapsed, themeIcon, toggleTheme, toggleSidebar }
})
