import { defineStore } from 'pinia'
import { ref } from 'vue'

// The independent-password signature and the account it was taken for; memory only.
export const useRecycleSessionStore = defineStore('recycle-session', () => {
  const pwd2sig = ref('')
  const ownerUin = ref('')
  function setVerified(signature: string, uin: string) {
    pwd2sig.value = signature
    ownerUin.value = uin
  }
  function clear() {
    pwd2sig.value = ''
    ownerUin.value = ''
  }
  return { pwd2sig, ownerUin, setVerified, clear }
})
