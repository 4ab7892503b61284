// QQ's hosts as the interface reaches them; the same values as the back end's endpoint table.
export const QZONE_H5_HOST = 'h5.qzone.qq.com'
export const VIP_INFO_HOST = 'vip.qzone.qq.com'
export const USER_INFO_HOST = 'base.qzone.qq.com'
export const AVATAR_SERVICE_HOST = 'q.qlogo.cn'
export const QZONE_USER_SITE = 'https://user.qzone.qq.com'
