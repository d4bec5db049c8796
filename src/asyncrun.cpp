// Defines ASyncRun: runs the worker and posts its result before the pool deletes both.
#include "asyncrun.h"

#include "asyncfunc.h"
#include "testhooks.h"

ASyncRun::ASyncRun(ASyncFunc *func) : m_Func(func)
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete m_Func;
}

void ASyncRun::run()
{
    TestHooks::step("worker start");
    const bool r = m_Func->run();
    m_Func->afterRun(r);
    TestHooks::step("worker end");
    emit m_Func->runResult(r);
}
