import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { invoke } from '@/platform'
import { failureText } from '@/lib/failure'
import { loadProfile, type LoginCredentials, type UserProfile } from '@/lib/profile'
import { useRecycleSessionStore } from './recycleSession'

export interface LoginStatus {
  status: string
  message: string
  auth: LoginCredentials | null
}

const QR_POLL_MS = 1800
const WEB_POLL_MS = 2000
const SUCCESS_PAUSE_MS = 700
const IDLE_MESSAGE = '使用手机 QQ 扫码登录'

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export const useAuthStore = defineStore('auth', () => {
  const dialogVisible = ref(false)
  const loading = ref(false)
  const qrImage = ref('')
  const status = ref('loggedOut')
  const message = ref(IDLE_MESSAGE)
  const user = ref<UserProfile | undefined>(undefined)
  const webLoginMode = ref(false)
  const loggedIn = computed(() => status.value === 'success' && user.value !== undefined)

  const credentials = ref<LoginCredentials | undefined>(undefined)
  // Each flow remembers the value it started with; once the counter moves on, the flow stops
  // at its next check and late answers are dropped.
  let loginAttempt = 0

  function applyReply(reply: LoginStatus) {
    status.value = reply.status
    message.value = reply.message
  }

  async function restoreSession() {
    try {
      const reply = await invoke<LoginStatus>('get_login_status', {})
      applyReply(reply)
      if (reply.status === 'success' && reply.auth) {
        credentials.value = reply.auth
        user.value = await loadProfile(reply.auth)
      }
    } catch {
      status.value = 'loggedOut'
    }
  }

  async function completeFlow(web: boolean) {
    invoke('sync_cookies_to_webview', {}).catch(() => undefined)
    await wait(SUCCESS_PAUSE_MS)
    dialogVisible.value = false
    if (web) webLoginMode.value = false
    loginAttempt++
  }

  async function refreshQrCode() {
    webLoginMode.value = false
    const attempt = ++loginAttempt
    loading.value = true
    qrImage.value = ''
    status.value = 'waiting'
    message.value = '正在获取登录二维码…'
    try {
      const start = await invoke<{ qrImage: string }>('start_qr_login', {})
      if (attempt !== loginAttempt) return
      qrImage.value = start.qrImage
      message.value = '请使用手机 QQ 扫描二维码'
      loading.value = false
      while (attempt === loginAttempt && dialogVisible.value) {
        await wait(QR_POLL_MS)
        if (attempt !== loginAttempt || !dialogVisible.value) return
        const reply = await invoke<LoginStatus>('poll_qr_login', {})
        if (attempt !== loginAttempt) return
        applyReply(reply)
        if (reply.status === 'success') {
          if (!reply.auth) throw new Error('本地后端返回的登录凭证不完整')
          message.value = '正在获取用户资料…'
          credentials.value = reply.auth
          user.value = await loadProfile(reply.auth)
          await completeFlow(false)
          return
        }
        if (reply.status === 'expired' || reply.status === 'error') return
      }
    } catch (error) {
      if (attempt !== loginAttempt) return
      status.value = 'error'
      message.value = failureText(error, '登录服务暂时不可用')
    } finally {
      if (attempt === loginAttempt) loading.value = false
    }
  }

  async function startWebLogin() {
    const attempt = ++loginAttempt
    loading.value = true
    webLoginMode.value = true
    qrImage.value = ''
    status.value = 'webLoginOpened'
    message.value = '正在打开登录窗口…'
    try {
      const opened = await invoke<LoginStatus>('open_web_login', {})
      if (attempt !== loginAttempt) return
      applyReply(opened)
      loading.value = false
      while (attempt === loginAttempt && dialogVisible.value && webLoginMode.value) {
        await wait(WEB_POLL_MS)
        if (attempt !== loginAttempt || !dialogVisible.value || !webLoginMode.value) return
        const reply = await invoke<LoginStatus>('check_web_login', {})
        if (attempt !== loginAttempt) return
        applyReply(reply)
        if (reply.status === 'success') {
          if (!reply.auth) throw new Error('后端未返回登录凭证')
          credentials.value = reply.auth
          user.value = await loadProfile(reply.auth)
          await completeFlow(true)
          return
        }
        if (reply.status === 'webLoginCancelled') {
          webLoginMode.value = false
          return
        }
        if (reply.status === 'error') return
      }
    } catch (error) {
      if (attempt !== loginAttempt) return
      status.value = 'error'
      message.value = failureText(error, '网页登录服务暂时不可用')
    } finally {
      if (attempt === loginAttempt) loading.value = false
    }
  }

  async function openLogin() {
    dialogVisible.value = true
    if (!loggedIn.value) await refreshQrCode()
  }

  function closeLogin() {
    dialogVisible.value = false
    loginAttempt++
  }

  function cancelWebLogin() {
    loginAttempt++
    webLoginMode.value = false
    status.value = 'loggedOut'
    message.value = IDLE_MESSAGE
    loading.value = false
  }

  async function logout() {
    loginAttempt++
    loading.value = true
    dialogVisible.value = false
    try {
      await invoke('logout_qzone', {})
    } finally {
      useRecycleSessionStore().clear()
      user.value = undefined
      credentials.value = undefined
      qrImage.value = ''
      status.value = 'loggedOut'
      message.value = '尚未登录'
      loading.value = false
    }
  }

  return {
    dialogVisible,
    loading,
    qrImage,
    status,
    message,
    user,
    webLoginMode,
    loggedIn,
    restoreSession,
    openLogin,
    closeLogin,
    refreshQrCode,
    startWebLogin,
    cancelWebLogin,
    logout,
  }
})
