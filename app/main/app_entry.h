#pragma once

class QQmlApplicationEngine;
class QQuickWindow;

// The application's entry: fixes the locale, initialises the backend settings, then hands the
// root to the engine. Returns the root window (not yet shown), or nullptr when it cannot be
// created.
QQuickWindow *startApplication(QQmlApplicationEngine &engine);
